#include "report/machine_secrets.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "trelmlink/code.h"

namespace trelm::report {
namespace {

// Parameters of a share link whose values open the server: passwords, keys, short ids.
constexpr std::array<std::string_view, 14> kSecretParameters{
    "password", "pass",  "pwd", "key",   "pbk",  "sid",    "psk",
    "auth",     "token", "uuid", "secret", "obfs-password", "obfs_password", "private_key"};
// Where the accounts of people begin; below are the system's own.
#ifdef __APPLE__
constexpr uid_t kFirstPersonUID = 501;
#else
constexpr uid_t kFirstPersonUID = 1000;
#endif

// What a log could print: no control characters (decoded base64 of an opaque text is noise).
bool IsPrintable(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void AddWithDecoded(LogRedaction& redaction, std::string_view text) {
  redaction.AddSecret(text);
  if (auto decoded = base::PathUnescape(text); decoded && *decoded != text) redaction.AddSecret(*decoded);
}

// "method:password" or "user:password", maybe base64 in either alphabet.
void AddUserPart(LogRedaction& redaction, std::string_view user) {
  AddWithDecoded(redaction, user);
  std::vector<std::string> forms{std::string(user)};
  for (const base::Base64Encoding* encoding : {&base::kBase64RawURL, &base::kBase64URL, &base::kBase64Std,
                                               &base::kBase64RawStd}) {
    if (auto decoded = encoding->Decode(user); decoded && IsPrintable(*decoded)) forms.push_back(*decoded);
  }
  for (const std::string& form : forms) {
    for (std::string_view piece : base::Split(form, ":")) AddWithDecoded(redaction, piece);
  }
}

void AddQuerySecrets(LogRedaction& redaction, std::string_view query) {
  for (std::string_view pair : base::Split(query, "&")) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = base::ToLower(pair.substr(0, eq));
    for (std::string_view secret : kSecretParameters) {
      if (key == secret) AddWithDecoded(redaction, pair.substr(eq + 1));
    }
  }
}

void AddPlainLinkSecrets(LogRedaction& redaction, std::string_view link) {
  const std::size_t scheme_end = link.find("://");
  if (scheme_end == std::string_view::npos) return;
  std::string_view rest = link.substr(scheme_end + 3);
  const std::size_t fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  const std::size_t query_at = rest.find('?');
  const std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
  const std::string_view authority = rest.substr(0, std::min(rest.find('/'), query_at));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    AddUserPart(redaction, authority.substr(0, at));
  } else {
    // A link whose whole body is one opaque code (vmess://, brook://).
    AddWithDecoded(redaction, authority);
  }
  AddQuerySecrets(redaction, query);
}

}  // namespace

void AddLinkSecrets(LogRedaction& redaction, std::string_view link_arg) {
  const std::string_view link = base::TrimSpace(link_arg);
  if (link.empty()) return;
  redaction.AddSecret(link);
  if (link.starts_with(trelmlink::kScheme) || link.starts_with(trelmlink::kLegacyScheme)) {
    redaction.AddSecret(link.substr(link.find("://") + 3));
    if (auto carried = trelmlink::DecodeAll(link)) {
      for (const std::string& inner : *carried) AddLinkSecrets(redaction, inner);
    }
    return;
  }
  AddPlainLinkSecrets(redaction, link);
}

void AddPersonOf(LogRedaction& redaction, uid_t uid) {
  if (uid < kFirstPersonUID) return;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return;
  redaction.AddPerson(found->pw_dir == nullptr ? "" : found->pw_dir, found->pw_name == nullptr ? "" : found->pw_name);
}

LogRedaction RedactionFor(const config::Config& cfg) {
  LogRedaction redaction;
  AddLinkSecrets(redaction, cfg.server);
  for (const std::string& transport : cfg.transports) AddLinkSecrets(redaction, transport);
  for (const config::Server& server : cfg.servers) {
    AddLinkSecrets(redaction, server.link);
    AddLinkSecrets(redaction, server.udp);
  }
  AddLinkSecrets(redaction, cfg.udp.transport);
  AddLinkSecrets(redaction, cfg.brook);
  for (const config::Egress& egress : cfg.egress) AddLinkSecrets(redaction, egress.socks5);
  if (cfg.owner_uid > 0) AddPersonOf(redaction, static_cast<uid_t>(cfg.owner_uid));
  return redaction;
}

LogRedaction MachineRedaction(std::string_view config_path) {
  LogRedaction redaction;
  if (auto text = config::ReadFile(config_path)) {
    if (auto cfg = config::Parse(*text, config_path)) redaction = RedactionFor(*cfg);
  }
  AddPersonOf(redaction, ::getuid());
  if (const char* sudo = std::getenv("SUDO_UID"); sudo != nullptr) {
    std::string_view text(sudo);
    uid_t uid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error == std::errc() && end == text.data() + text.size()) AddPersonOf(redaction, uid);
  }
  return redaction;
}

}  // namespace trelm::report
