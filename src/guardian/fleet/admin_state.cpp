/*
 * Builds the administrator's record, checks it and carries it between memory and disk. Saving
 * passes adminStateJSON's value to saveFleetSecret; loading feeds a size-limited read to
 * decodeAdminState, which reads the fields and then refuses a record without a fleet id or a
 * full-length signing key. The functions here do not take the lock behind fleetAdminMu, so a
 * caller that changes the record holds it from load to save. Neither the constructors nor the save
 * path check names or SSH targets, so callers run validAdminName and validSSHTarget on raw input
 * first.
 */
#include "guardian/fleet/admin_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cstring>
#include <cwctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/utf8.h"
#include "fleet/keys.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/record_fields.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

namespace json = base::json;
using json::Fields;
using json::Object;
using json::Value;

// Counted in code points, while the SSH limit below counts bytes: 64 three-byte characters take
// 192 bytes and still fit.
constexpr std::size_t kMaxNameRunes = 64;
constexpr std::size_t kMaxSSHTargetBytes = 255;

// Wrapped as a Value and passed to Add, an empty list is written as []; AddOmitEmpty would drop
// the key.
Value Texts(const std::vector<std::string>& items) { return Value(json::ArrayOf(items)); }

Value CredentialJSON(const fleet::Credential& c) {
  return Object().Add("uuid", c.uuid).AddOmitEmpty("hy2_password", c.hy2_password);
}

Value SlotJSON(const adminSlot& s) {
  return Object()
      .Add("id", s.id)
      .Add("cred", CredentialJSON(s.cred))
      .Add("ready", Texts(s.ready))
      .Add("state", s.state)
      .AddOmitEmpty("name", s.name)
      .AddOmitEmpty("issued_at", s.issued_at);
}

Value ServerJSON(const adminServer& s) {
  return Object().Add("id", s.id).Add("name", s.name).Add("ssh", s.ssh).AddOmitEmpty("match_key", s.match_key);
}

// The key is raw bytes, which need not be valid UTF-8, so it travels as base64 text and ReadMember
// decodes it again.
Value MemberJSON(const adminMember& m) {
  return Object()
      .Add("name", m.name)
      .Add("key", base::kBase64Std.Encode(m.key))
      .Add("cred", CredentialJSON(m.cred))
      .Add("ready", Texts(m.ready))
      .AddOmitEmpty("revoked", m.revoked)
      .AddOmitEmpty("slots", json::ArrayOf(m.slots, SlotJSON))
      .AddOmitEmpty("shared_retired", m.shared_retired);
}

// The braced reads all run, left to right, before FirstFailure picks among their results, so one
// bad field does not stop the later ones from being read.
base::Result<adminSlot> ReadSlot(const Fields& f) {
  adminSlot s;
  return json::Finished(json::FirstFailure({f.Read("id", s.id), ReadCredentialMember(f, s.cred), f.Read("ready", s.ready),
                                            f.Read("state", s.state), f.Read("name", s.name),
                                            f.Read("issued_at", s.issued_at)}),
                        std::move(s));
}

base::Result<adminServer> ReadServer(const Fields& f) {
  adminServer s;
  return json::Finished(json::FirstFailure({f.Read("id", s.id), f.Read("name", s.name), f.Read("ssh", s.ssh),
                                            f.Read("match_key", s.match_key)}),
                        std::move(s));
}

base::Result<adminMember> ReadMember(const Fields& f) {
  adminMember m;
  return json::Finished(
      json::FirstFailure({f.Read("name", m.name), ReadBase64Member(f, "key", m.key), ReadCredentialMember(f, m.cred),
                          f.Read("ready", m.ready), f.Read("revoked", m.revoked),
                          json::ReadRecords(f, "slots", "adminSlot", ReadSlot, m.slots),
                          f.Read("shared_retired", m.shared_retired)}),
      std::move(m));
}

// Nested lists go through ReadMember and on to ReadSlot. Nothing here looks at lengths or empty
// values; decodeAdminState does that once the whole record is read.
base::Result<adminState> ReadState(const Fields& f) {
  adminState s;
  return json::Finished(
      json::FirstFailure({f.Read("fleet_id", s.fleet_id), f.Read("admin", s.admin),
                          ReadBase64Member(f, "sign_priv", s.sign_priv), f.Read("version", s.version),
                          json::ReadRecords(f, "servers", "adminServer", ReadServer, s.servers),
                          json::ReadRecords(f, "members", "adminMember", ReadMember, s.members),
                          f.Read("self", s.self)}),
      std::move(s));
}

// Covers U+0000 to U+001F, then U+007F to U+009F. U+0085, a line break outside ASCII, falls in the
// second range.
bool IsControl(char32_t rune) { return rune <= 0x1f || (rune >= 0x7f && rune <= 0x9f); }

// A rune is white space exactly when trimming Unicode space leaves nothing of it.
bool IsUnicodeSpace(std::string_view rune_text) { return base::TrimUnicodeSpace(rune_text).empty(); }

// The code points of a text; none when it is not UTF-8.
std::optional<std::vector<char32_t>> Runes(std::string_view text) {
  // Empty text gives an empty list, not nullopt, so callers that refuse empty names must test for
  // that themselves.
  std::vector<char32_t> runes;
  while (!text.empty()) {
    auto rune = base::DecodeRune(text);
    if (!rune) return std::nullopt;
    runes.push_back(rune->rune);
    text.remove_prefix(rune->width);
  }
  return runes;
}

locale_t UTF8Locale() {
  // Built once on first use and kept for the life of the process. The global locale stays
  // untouched; the result is null when the system has neither locale.
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made != static_cast<locale_t>(nullptr) ? made : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
  }();
  return locale;
}

// One representative of the rune's simple case-folding orbit.
char32_t Folded(char32_t rune) {
  // ASCII needs no locale, so plain names fold even when UTF8Locale gives null: 'A' is 0x41 - 0x41
  // + 0x61 = 0x61, 'a'.
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune;
  const locale_t locale = UTF8Locale();
  if (locale == static_cast<locale_t>(nullptr)) return rune;
  // Going up before down joins lower-case letters that share a capital: final sigma U+03C2 and
  // sigma U+03C3 both rise to U+03A3 and come down as U+03C3. Lowering alone would keep them
  // apart.
  const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(rune), locale));
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(upper), locale));
}

}  // namespace

std::mutex& fleetAdminMu() {
  static std::mutex mu;
  return mu;
}

std::string adminStatePath(std::string_view config_path) {
  return (std::filesystem::path(fleetfile::Dir(config_path)) / "admin.json").string();
}

// Base64 hides nothing, so the returned value is as secret as the key itself; write it through
// saveFleetSecret.
Value adminStateJSON(const adminState& s) {
  Object out;
  out.Add("fleet_id", s.fleet_id)
      .Add("admin", s.admin)
      .Add("sign_priv", base::kBase64Std.Encode(s.sign_priv))
      .Add("version", s.version)
      .Add("servers", Value(json::ArrayOf(s.servers, ServerJSON)))
      .Add("members", Value(json::ArrayOf(s.members, MemberJSON)))
      .AddOmitEmpty("self", s.self);
  return out;
}

base::Result<adminState> decodeAdminState(std::string_view text) {
  // Declared out here so that the parsed document is still alive while ReadState works through the
  // fields.
  nlohmann::json tree;
  auto fields = json::ParseFields(text, "adminState", tree);
  // Broken JSON and a badly typed field both end up in state's error, so they share the one
  // message prefix below.
  auto state = fields ? ReadState(*fields) : base::Result<adminState>(base::Fail(fields.error()));
  if (!state) {
    base::Error err = base::Errorf("admin.json is not valid: {}", state.error().message());
    return base::Fail(std::move(err.WithCause(state.error())));
  }
  // A 32-byte key is valid base64 and decodes, yet stops here because 64 bytes are needed. The
  // sentinel is returned unwrapped, so callers can tell this case from unreadable content.
  if (state->fleet_id.empty() || state->sign_priv.size() != base::kEd25519PrivateKeySize) {
    return base::Fail(errAdminStateIncomplete);
  }
  return state;
}

base::Result<loadedAdminState> loadAdminState(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, fleetfile::kMaxAdminRecordBytes);
  if (!bytes) {
    // Only a missing file counts as "no record". Any other read failure, such as a denied
    // permission, stays an error, so a caller does not take an existing record for absent and
    // write a new one over it.
    if (base::IsErrno(bytes.error(), ENOENT)) return loadedAdminState{};
    return base::Fail(bytes.error());
  }
  auto state = decodeAdminState(*bytes);
  if (!state) return base::Fail(state.error());
  return loadedAdminState{.state = std::move(*state), .exists = true};
}

base::Status saveFleetSecret(const std::string& path, const Value& value) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", parent.string(), ec.message()));
  // create_directories leaves an existing folder's mode alone and gives a new one a mode that
  // depends on the umask, so the mode is set explicitly, before the secret is written inside.
  if (::chmod(parent.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("chmod {}: {}", parent.string(), std::strerror(errno)));
  }
  return fleetfile::WriteJSONAtomic(path, value, 0600);
}

base::Status saveAdminState(const std::string& path, const adminState& state) {
  return saveFleetSecret(path, adminStateJSON(state));
}

std::string randomHex(std::size_t n) { return base::HexEncode(base::RandomBytes(n)); }

fleet::Credential newMemberCredential() {
  std::string bytes = base::RandomBytes(16);
  // The high half of byte 6 becomes the version, 4: 0xc7 turns into 0x47. The top two bits of byte
  // 8 become 10, the variant: 0xf3 turns into 0xb3.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(bytes);
  // The 32 digits are cut as 8-4-4-4-12. The password comes from its own random draw, so neither
  // value reveals the other.
  return {.uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                  "-" + hex.substr(20),
          .hy2_password = randomHex(16)};
}

adminState newAdminState(std::string_view admin_name) {
  return {.fleet_id = randomHex(16), .admin = std::string(admin_name), .sign_priv = base::Ed25519GenerateKey()};
}

adminMember newAdminMember(std::string_view name) {
  return {.name = std::string(name), .key = base::RandomBytes(fleet::kMemberKeySize), .cred = newMemberCredential()};
}

std::optional<std::string> validAdminName(std::string_view name) {
  const std::string_view trimmed = base::TrimUnicodeSpace(name);
  // Trimming comes first, so outer spaces do not count towards the limit. The null test on runes
  // must stay ahead of the size test, which dereferences it.
  auto runes = Runes(trimmed);
  if (trimmed.empty() || !runes || runes->size() > kMaxNameRunes) return std::nullopt;
  for (char32_t rune : *runes) {
    if (IsControl(rune)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> validSSHTarget(std::string_view target) {
  const std::string_view trimmed = base::TrimUnicodeSpace(target);
  // The dash is tested after trimming; otherwise "  -oProxyCommand=x" would pass and ssh would
  // read the trimmed text as an option.
  if (trimmed.empty() || trimmed.front() == '-' || trimmed.size() > kMaxSSHTargetBytes) return std::nullopt;
  for (std::string_view rest = trimmed; !rest.empty();) {
    auto rune = base::DecodeRune(rest);
    if (!rune || IsControl(rune->rune) || IsUnicodeSpace(rest.substr(0, rune->width))) return std::nullopt;
    rest.remove_prefix(rune->width);
  }
  return std::string(trimmed);
}

bool sameMemberName(std::string_view a, std::string_view b) {
  auto left = Runes(a);
  auto right = Runes(b);
  // Text that is not UTF-8 has no code points to fold, so such names match only byte for byte.
  if (!left || !right) return a == b;
  // Folding maps one code point to one, so different counts cannot match: "Straße" has 6,
  // "STRASSE" has 7.
  if (left->size() != right->size()) return false;
  for (std::size_t i = 0; i < left->size(); ++i) {
    if (Folded((*left)[i]) != Folded((*right)[i])) return false;
  }
  return true;
}

// The pointer leads into state.members and dangles once that vector grows or is reassigned.
// Revoked members are found too, so callers check the flag.
adminMember* findAdminMember(adminState& state, std::string_view name) {
  const std::string_view wanted = base::TrimUnicodeSpace(name);
  for (adminMember& member : state.members) {
    if (sameMemberName(member.name, wanted)) return &member;
  }
  return nullptr;
}

base::Result<config::Config> readFleetConfig(const std::string& config_path) {
  auto text = config::ReadFile(config_path);
  if (!text) return base::Fail(text.error());
  return config::Parse(*text, config_path);
}

std::optional<config::Server> adminConfigServer(const std::vector<config::Server>& servers,
                                                const adminServer& record) {
  // All names are tried before any key, so a server of the same name wins even when the key points
  // elsewhere.
  for (const config::Server& server : servers) {
    if (setup::SameServerName(server.name, record.name)) return server;
  }
  // Without this, a record that has no key would match a link whose own key is empty.
  if (record.match_key.empty()) return std::nullopt;
  std::optional<config::Server> found;
  for (const config::Server& server : servers) {
    if (setup::ServerMatchKey(server.link) != record.match_key) continue;
    // A second hit makes the key ambiguous, and no answer is better than picking whichever server
    // is listed first.
    if (found) return std::nullopt;
    found = server;
  }
  return found;
}

std::string adminPublicKey(const adminState& state) { return base::Ed25519PublicKey(state.sign_priv); }

}  // namespace trelm::guardian
