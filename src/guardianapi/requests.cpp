/*
 * Checks requests before they are acted on and turns the request and reply records into JSON and
 * back. A reply travels from a public Parse function through ParseRecord, which opens the text as
 * one set of fields, to the reader for its type; nested records use further readers. In the other
 * direction the ToJson overloads decide, key by key, whether an empty value is written, left out
 * or sent as null. The Validate functions return a normalized copy and leave their argument alone,
 * so callers must go on with the returned record. No mutable state is shared between calls.
 */
#include "guardianapi/requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ip_addr.h"
#include "base/json_reader.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::guardianapi {
namespace json = base::json;
using json::FirstFailure;
using json::ReadOptionalRecord;
using json::ReadRecords;

namespace {

// Written out by hand instead of using std::isalnum, whose answer depends on the locale and which
// is undefined for negative char values.
bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 128 characters: an ASCII letter or digit, then letters, digits or `extra`.
bool MatchesIdentifier(std::string_view text, std::string_view extra) {
  // The empty test has to come first, since front() on an empty view is undefined.
  if (text.empty() || text.size() > 128 || !IsASCIIAlnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [extra](char c) {
    return IsASCIIAlnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// The three identifier kinds differ just in their punctuation, which may not come first: "a-1" is
// accepted and "-a1" is not. A version may also hold "+", as in "1.2.0+5", and a recovery
// generation may hold ":" but no "+".
bool IsTransactionID(std::string_view text) { return MatchesIdentifier(text, "._-"); }
bool IsVersion(std::string_view text) { return MatchesIdentifier(text, "._+-"); }
bool IsRecoveryGeneration(std::string_view text) { return MatchesIdentifier(text, "._:-"); }

// 64 hex digits stand for the 32 bytes of a SHA-256 digest. Both cases pass here;
// ValidateUpdateRequest has already lowered the text by the time it asks.
bool IsHexSHA256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Absolute and already in its cleaned form: no empty, "." or ".." element, no trailing "/".
bool IsCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The root has no elements, so the loop below would see one empty element and refuse it.
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    // On the last element slash is npos, and substr then takes the whole remainder. "/a/" gives
    // "a" and then an empty element, which is refused; "/a//b" fails in the same way at its second
    // element.
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// Turns one bypass entry into its canonical text, or fails if it is not a single usable host.
// saw_ipv4_host is only ever raised, so the caller can pass the same flag for a whole list and
// read it at the end.
base::Result<std::string> NormalizedServerBypass(std::string_view entry, bool& saw_ipv4_host) {
  auto prefix = base::ParsePrefix(entry);
  // A prefix that changes when masked has host bits set beyond its length, such as a /24 whose
  // last byte is not zero. It is refused instead of being silently widened to the network.
  if (!prefix || prefix->Masked() != *prefix) {
    return base::Fail(
        base::Errorf("migration bypass must be an exact IP prefix: {}", base::Quote(entry)));
  }
  // An IPv4-mapped IPv6 entry fits neither test below: once unmapped its address is no longer
  // IPv6, and the Is4In6 check on the original address keeps it from counting as an IPv4 host.
  const base::IPAddr addr = prefix->Addr().Unmap();
  const bool ipv4_host = addr.Is4() && prefix->Bits() == 32 && !prefix->Addr().Is4In6();
  const bool ipv6_host = addr.Is6() && prefix->Bits() == 128;
  if (!ipv4_host && !ipv6_host) {
    return base::Fail(base::Errorf("migration bypass must be an exact IPv4 /32 or IPv6 /128: {}",
                                   base::Quote(entry)));
  }
  // The unspecified address and multicast groups can be written as /32 or /128 too, so the length
  // test alone would let them through.
  if (addr.IsUnspecified() || addr.IsMulticast()) {
    return base::Fail(
        base::Errorf("migration bypass is not a usable server address: {}", base::Quote(entry)));
  }
  // Reached after the last check, so a refused entry does not raise the flag.
  saw_ipv4_host = saw_ipv4_host || ipv4_host;
  // The text is rebuilt from the parsed address, not copied from the entry, which lets the caller
  // find duplicates by comparing strings.
  return fmt::format("{}/{}", addr.String(), prefix->Bits());
}

// Both views point at string literals, which live as long as the program, so a sentence can be
// handed out without a copy.
struct CodeSentence {
  std::string_view code;
  std::string_view sentence;
};

// The array's size is deduced, so a new code needs just a new entry. Long sentences are adjacent
// literals joined by the compiler; the space at the end of a piece is what separates the words.
constexpr std::array kServerCodeSentences{
    CodeSentence{"servers_remove_current",
                 "that is the server your traffic uses right now; switch to another one first "
                 "(trelm server use <name>), then remove it"},
    CodeSentence{"servers_unknown_name", "that server is not in your list (see trelm server list)"},
    CodeSentence{"servers_remove_failed",
                 "trelm could not remove that server from the config file; see trelm logs"},
    CodeSentence{"servers_replace_failed",
                 "trelm could not save that link; check that you pasted a complete trelm link"},
    CodeSentence{"servers_read_failed",
                 "trelm could not read the config file, so nothing was changed; see trelm logs"},
    CodeSentence{"servers_name_exists",
                 "a server with that name is already in your list; pick another name"},
    CodeSentence{"servers_add_failed",
                 "trelm could not add that server; check the link, and use only letters, digits, "
                 "dots, underscores or hyphens in the name"},
    CodeSentence{"servers_fleet_managed",
                 "your fleet's admin manages that server; changes to it come from them"},
    CodeSentence{"servers_bad_name",
                 "use only letters, digits, dots, underscores or hyphens in the name (at most 32)"},
    CodeSentence{"servers_rename_failed",
                 "trelm could not save the new name in the config file; see trelm logs"},
};

// Shared path of the public Parse functions. The tree is a local of this function so that it is
// still alive while read works on the fields opened from it; the reader hands back a record of its
// own.
template <typename T, typename Reader>
base::Result<T> ParseRecord(std::string_view json_text, std::string type, Reader read) {
  nlohmann::json tree;
  auto fields = json::ParseFields(json_text, std::move(type), tree);
  if (!fields) return base::Fail(fields.error());
  return read(*fields);
}

// Keeps three states apart on the wire: unset leaves the key out, while true and false are both
// written. AddOmitEmpty would make false look the same as unset.
void AddOptional(json::Object& out, std::string key, const std::optional<bool>& value) {
  if (value) out.Add(std::move(key), *value);
}

// The reads sit in a braced list, so they run from left to right and each one runs even after
// another has failed. FirstFailure then reduces the results to one, and a failure means the partly
// filled record is not returned.
base::Result<ProbeReport> ReadProbe(const json::Fields& f) {
  ProbeReport r;
  return json::Finished(FirstFailure({f.Read("measured", r.Measured),
                                      f.Read("reachable", r.Reachable), f.Read("rtt_ms", r.RTTMS),
                                      f.Read("error", r.Error), f.Read("error_code", r.ErrorCode)}),
                        std::move(r));
}

// Used for the entries of "servers" and again for "current_server", so a key added here is read in
// both places. The probe is a nested record and stays unset when the entry has none.
base::Result<ServerEntry> ReadServerEntry(const json::Fields& f) {
  ServerEntry e;
  if (auto read =
          FirstFailure({f.Read("name", e.Name), f.Read("host", e.Host), f.Read("port", e.Port),
                        f.Read("udp_host", e.UDPHost), f.Read("current", e.Current),
                        ReadOptionalRecord(f, "probe", "ProbeReport", ReadProbe, e.Probe),
                        f.Read("peak_bps", e.PeakBPS), f.Read("peak_age_seconds", e.PeakAgeSeconds),
                        f.Read("fleet", e.Fleet)});
      !read) {
    return base::Fail(read.error());
  }
  return e;
}

base::Result<ServerListResponse> ReadServerList(const json::Fields& f) {
  ServerListResponse r;
  if (auto read = FirstFailure(
          {ReadRecords(f, "servers", "ServerEntry", ReadServerEntry, r.Servers),
           f.Read("current", r.Current), f.Read("running", r.Running),
           f.Read("config_path", r.ConfigPath), f.Read("single_server", r.SingleServer),
           ReadOptionalRecord(f, "current_server", "ServerEntry", ReadServerEntry, r.CurrentServer),
           f.Read("current_server_running", r.CurrentServerRunning), f.Read("added", r.Added),
           f.Read("moved", r.Moved), f.Read("move_recovery", r.MoveRecovery),
           f.Read("renamed_from", r.RenamedFrom), f.Read("auto_switch", r.AutoSwitch),
           f.Read("fleet_admin", r.FleetAdmin), f.Read("fleet_members", r.FleetMembers)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

base::Result<ServerSwitchResponse> ReadServerSwitch(const json::Fields& f) {
  ServerSwitchResponse r;
  return json::Finished(FirstFailure({f.Read("name", r.Name), f.Read("host", r.Host),
                                      f.Read("applied", r.Applied), f.Read("outcome", r.Outcome),
                                      f.Read("kept", r.Kept)}),
                        std::move(r));
}

base::Result<RuleList> ReadRuleList(const json::Fields& f) {
  RuleList r;
  if (auto read = FirstFailure({f.Read("direct", r.Direct), f.Read("proxy", r.Proxy),
                                f.Read("config_path", r.ConfigPath), f.Read("global", r.Global),
                                f.Read("requires_restart", r.RequiresRestart),
                                f.Read("changed", r.Changed)});
      !read) {
    return base::Fail(read.error());
  }
  // The review is kept as JSON text, so its inner shape is not checked here. Has guards at(),
  // which throws on a missing key. The text is dumped from the parsed tree, so its spacing and key
  // order may differ from what arrived.
  if (f.Has("review")) r.ReviewJSON = f.json().at("review").dump();
  return r;
}

base::Result<Egress> ReadEgress(const json::Fields& f) {
  Egress e;
  return json::Finished(FirstFailure({f.Read("name", e.Name), f.Read("socks5", e.SOCKS5),
                                      f.Read("routes", e.Routes)}),
                        std::move(e));
}

base::Result<Settings> ReadSettings(const json::Fields& f) {
  Settings s;
  return json::Finished(FirstFailure({f.Read("udp_mode", s.UDPMode),
                                      ReadRecords(f, "egresses", "Egress", ReadEgress, s.Egresses),
                                      f.Read("auto_update", s.AutoUpdate),
                                      f.Read("changed", s.Changed), f.Read("applied", s.Applied)}),
                        std::move(s));
}

base::Result<LogTail> ReadLogTail(const json::Fields& f) {
  LogTail t;
  return json::Finished(
      FirstFailure({f.Read("name", t.Name), f.Read("path", t.Path), f.Read("lines", t.Lines),
                    f.Read("unavailable", t.Unavailable)}),
      std::move(t));
}

base::Result<LogsResponse> ReadLogs(const json::Fields& f) {
  LogsResponse r;
  if (auto read = ReadRecords(f, "logs", "LogTail", ReadLogTail, r.Logs); !read) {
    return base::Fail(read.error());
  }
  return r;
}

base::Result<UpdateResult> ReadUpdateResult(const json::Fields& f) {
  UpdateResult r;
  if (auto read = FirstFailure(
          {f.Read("from_version", r.FromVersion), f.Read("to_version", r.ToVersion),
           f.Read("phase", r.Phase), f.Read("core_activated", r.CoreActivated),
           f.Read("rolled_back", r.RolledBack), f.Read("protection_state", r.ProtectionState),
           f.Read("core_start_failure", r.CoreStartFailure)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

base::Result<GuardianFailureBody> ReadFailureBody(const json::Fields& f) {
  GuardianFailureBody b;
  return json::Finished(FirstFailure({f.Read("error", b.Error), f.Read("code", b.Code),
                                      f.Read("core_start_failure", b.CoreStartFailure),
                                      f.Read("blocked_by", b.BlockedBy)}),
                        std::move(b));
}

base::Result<RouterConsolePair> ReadRouterConsolePair(const json::Fields& f) {
  RouterConsolePair p;
  return json::Finished(FirstFailure({f.Read("code", p.Code), f.Read("expires_in", p.ExpiresIn),
                                      f.Read("router_id", p.RouterID)}),
                        std::move(p));
}

}  // namespace

base::Result<std::string> ParseUsableIPv4(std::string_view text) {
  auto addr = base::ParseAddr(text);
  if (!addr || !addr->Is4() || addr->IsUnspecified() || addr->IsMulticast()) {
    return base::Fail(base::Errorf("{} is not an IPv4 address", base::Quote(text)));
  }
  return addr->String();
}

// Normalizes the gateway and the bypass list, stopping at the first bad entry, so a request is
// taken whole or not at all. Entries keep the order of their first appearance.
base::Result<MigrationRequest> ValidateMigrationRequest(const MigrationRequest& request) {
  auto gateway = ParseUsableIPv4(request.Gateway);
  if (!gateway) return base::Fail(base::Wrap(gateway.error(), "invalid migration gateway"));
  if (request.ServerBypass.empty()) {
    return base::Fail(base::Error("migration server bypass required"));
  }
  MigrationRequest normalized{.Gateway = *gateway, .ServerBypass = {}};
  bool saw_ipv4_host = false;
  for (const auto& entry : request.ServerBypass) {
    auto canonical = NormalizedServerBypass(entry, saw_ipv4_host);
    if (!canonical) return base::Fail(canonical.error());
    auto& list = normalized.ServerBypass;
    // Both sides are canonical text here, so two spellings of one host count as a duplicate. The
    // list is searched linearly, which suits a handful of servers.
    if (std::find(list.begin(), list.end(), *canonical) == list.end()) {
      list.push_back(std::move(*canonical));
    }
  }
  // A list made up of valid IPv6 hosts still fails: one IPv4 /32 is required, whatever else is
  // present.
  if (!saw_ipv4_host) {
    return base::Fail(base::Error("migration requires at least one IPv4 /32 server bypass"));
  }
  return normalized;
}

// Trims the identifiers and the digest before testing them, so surrounding spaces do not count
// towards the 128-character limit. PackagePath is not trimmed, and a leading space makes it fail
// as not absolute. Whichever test fails, the caller gets the same error.
base::Result<UpdateRequest> ValidateUpdateRequest(const UpdateRequest& request) {
  UpdateRequest trimmed = request;
  trimmed.TransactionID = std::string(base::TrimSpace(request.TransactionID));
  trimmed.FromVersion = std::string(base::TrimSpace(request.FromVersion));
  trimmed.ToVersion = std::string(base::TrimSpace(request.ToVersion));
  // Lowered so that one digest has one spelling in the returned record, whichever case it came in.
  trimmed.AssetSHA256 = base::ToLower(base::TrimSpace(request.AssetSHA256));
  const bool valid = IsTransactionID(trimmed.TransactionID) && IsVersion(trimmed.FromVersion) &&
                     IsVersion(trimmed.ToVersion) && IsHexSHA256(trimmed.AssetSHA256) &&
                     IsCleanAbsolutePath(trimmed.PackagePath) && trimmed.AppUID >= 0 &&
                     trimmed.AppGID >= 0;
  if (!valid) return base::Fail(ErrUpdateMetadataInvalid);
  return trimmed;
}

// The reason must equal one of two words after trimming, in lower case. The generation is
// optional: one made of spaces trims to empty, is accepted, and is then left out by ToJson.
base::Result<RecoveryRequest> ValidateRecoveryRequest(std::string_view reason,
                                                      std::string_view generation) {
  RecoveryRequest trimmed{.Reason = std::string(base::TrimSpace(reason)),
                          .Generation = std::string(base::TrimSpace(generation))};
  const bool known_reason = trimmed.Reason == "manual" || trimmed.Reason == "underlay_changed";
  const bool valid_generation =
      trimmed.Generation.empty() || IsRecoveryGeneration(trimmed.Generation);
  if (!known_reason || !valid_generation) return base::Fail(errPathRecoveryInvalid);
  return trimmed;
}

// Looks for an exact match and gives nullopt for a code without a sentence, leaving the fallback
// to the caller. The returned view stays valid for the life of the program.
std::optional<std::string_view> ServerCodeSentence(std::string_view code) {
  for (const auto& entry : kServerCodeSentences) {
    if (entry.code == code) return entry.sentence;
  }
  return std::nullopt;
}

// Joins the tails into one text, ending each line with line_end. With "\n", two tails of one line
// give a header, a line, a blank line, a header and a line. An empty list gives an empty text. The
// unavailable callback must hold a function if a tail is marked unavailable, because calling an
// empty std::function throws.
std::string LogsResponse::Render(
    std::string_view line_end,
    const std::function<std::string(std::string_view)>& unavailable) const {
  std::string out;
  for (std::size_t i = 0; i < Logs.size(); ++i) {
    const LogTail& tail = Logs[i];
    if (i > 0) out += line_end;
    out += fmt::format("==== {} ({}) ===={}", tail.Name, tail.Path, line_end);
    if (!tail.Unavailable.empty()) {
      out += unavailable(tail.Unavailable);
      out += line_end;
      // A tail marked unavailable shows the callback's text in place of its lines, even if it has
      // some.
      continue;
    }
    for (const auto& line : tail.Lines) {
      out += line;
      out += line_end;
    }
  }
  return out;
}

// The name is written even when empty, unlike the keys around it. enabled goes through AddOptional
// because switching something off has to send an explicit false.
json::Object ToJson(const ServersRequest& r) {
  json::Object out;
  out.AddOmitEmpty("action", r.Action);
  out.Add("name", r.Name);
  out.AddOmitEmpty("link", r.Link)
      .AddOmitEmpty("udp", r.UDP)
      .AddOmitEmpty("clear_udp", r.ClearUDP)
      .AddOmitEmpty("new_name", r.NewName);
  AddOptional(out, "enabled", r.Enabled);
  return out;
}

// measured and reachable are both written when false, so a probe that did not run can be told from
// one that found the server unreachable.
json::Object ToJson(const ProbeReport& r) {
  json::Object out;
  out.Add("measured", r.Measured).Add("reachable", r.Reachable);
  out.AddOmitEmpty("rtt_ms", r.RTTMS)
      .AddOmitEmpty("error", r.Error)
      .AddOmitEmpty("error_code", r.ErrorCode);
  return out;
}

json::Object ToJson(const ServerEntry& r) {
  json::Object out;
  out.Add("name", r.Name).Add("host", r.Host);
  out.AddOmitEmpty("port", r.Port).AddOmitEmpty("udp_host", r.UDPHost);
  out.Add("current", r.Current);
  // Without a probe the key is absent, which ReadServerEntry turns back into an unset value.
  if (r.Probe) out.Add("probe", ToJson(*r.Probe));
  out.AddOmitEmpty("peak_bps", r.PeakBPS)
      .AddOmitEmpty("peak_age_seconds", r.PeakAgeSeconds)
      .AddOmitEmpty("fleet", r.Fleet);
  return out;
}

json::Object ToJson(const ServerListResponse& r) {
  json::Object out;
  // The Guardian always answers a list, empty when nothing is configured.
  out.Add("servers", json::ArrayOf(r.Servers, [](const ServerEntry& e) { return ToJson(e); }));
  out.Add("current", r.Current);
  out.AddOmitEmpty("running", r.Running);
  out.Add("config_path", r.ConfigPath).Add("single_server", r.SingleServer);
  if (r.CurrentServer) out.Add("current_server", ToJson(*r.CurrentServer));
  AddOptional(out, "current_server_running", r.CurrentServerRunning);
  out.AddOmitEmpty("added", r.Added)
      .AddOmitEmpty("moved", r.Moved)
      .AddOmitEmpty("move_recovery", r.MoveRecovery)
      .AddOmitEmpty("renamed_from", r.RenamedFrom);
  AddOptional(out, "auto_switch", r.AutoSwitch);
  out.AddOmitEmpty("fleet_admin", r.FleetAdmin);
  // Tested for being set, not for its value, so a set zero or empty value is still written.
  if (r.FleetMembers) out.Add("fleet_members", *r.FleetMembers);
  return out;
}

json::Object ToJson(const ServerSwitchResponse& r) {
  json::Object out;
  out.Add("name", r.Name).Add("host", r.Host).Add("applied", r.Applied);
  out.AddOmitEmpty("outcome", r.Outcome);
  out.AddOmitEmpty("kept", r.Kept);
  return out;
}

// An empty pattern list drops its key entirely, so a change carries just the lists it fills.
json::Object ToJson(const RuleChange& r) {
  json::Object out;
  out.Add("action", r.Action);
  out.AddOmitEmpty("kind", r.Kind)
      .AddOmitEmpty("patterns", json::ArrayOf(r.Patterns))
      .AddOmitEmpty("add", json::ArrayOf(r.Add))
      .AddOmitEmpty("remove", json::ArrayOf(r.Remove))
      .AddOmitEmpty("group", r.Group)
      .AddOmitEmpty("force", r.Force);
  return out;
}

json::Object ToJson(const SettingsChange& r) {
  json::Object out;
  out.Add("action", r.Action);
  out.AddOmitEmpty("udp_mode", r.UDPMode)
      .AddOmitEmpty("name", r.Name)
      .AddOmitEmpty("socks5", r.SOCKS5)
      .AddOmitEmpty("cidr", r.CIDR);
  AddOptional(out, "auto_update", r.AutoUpdate);
  return out;
}

json::Object ToJson(const Egress& r) {
  json::Object out;
  out.Add("name", r.Name).Add("socks5", r.SOCKS5);
  out.AddOmitEmpty("routes", json::ArrayOf(r.Routes));
  return out;
}

// Empty lists are treated in two ways: egresses keeps its key with null in place of the list,
// while routes inside an Egress is left out.
json::Object ToJson(const Settings& r) {
  json::Object out;
  out.Add("udp_mode", r.UDPMode)
      .Add("egresses",
           json::NullIfEmpty(json::ArrayOf(r.Egresses, [](const Egress& e) { return ToJson(e); })))
      .Add("auto_update", r.AutoUpdate);
  AddOptional(out, "changed", r.Changed);
  out.AddOmitEmpty("applied", r.Applied);
  return out;
}

// lines keeps its key even for an unavailable tail, where it is usually null.
json::Object ToJson(const LogTail& r) {
  json::Object out;
  out.Add("name", r.Name)
      .Add("path", r.Path)
      .Add("lines", json::NullIfEmpty(json::ArrayOf(r.Lines)));
  out.AddOmitEmpty("unavailable", r.Unavailable);
  return out;
}

json::Object ToJson(const LogsResponse& r) {
  json::Object out;
  out.Add("logs",
          json::NullIfEmpty(json::ArrayOf(r.Logs, [](const LogTail& t) { return ToJson(t); })));
  return out;
}

json::Object ToJson(const RecoveryRequest& r) {
  json::Object out;
  out.Add("reason", r.Reason);
  out.AddOmitEmpty("generation", r.Generation);
  return out;
}

json::Object ToJson(const MigrationRequest& r) {
  json::Object out;
  out.Add("gateway", r.Gateway)
      .Add("server_bypass", json::NullIfEmpty(json::ArrayOf(r.ServerBypass)));
  return out;
}

// The ids accept 0 in ValidateUpdateRequest but are left out here when 0, so on the wire a zero id
// looks the same as one that was not given.
json::Object ToJson(const UpdateRequest& r) {
  json::Object out;
  out.Add("transaction_id", r.TransactionID)
      .Add("from_version", r.FromVersion)
      .Add("to_version", r.ToVersion)
      .Add("asset_sha256", r.AssetSHA256)
      .Add("package_path", r.PackagePath);
  out.AddOmitEmpty("app_path", r.AppPath)
      .AddOmitEmpty("app_uid", r.AppUID)
      .AddOmitEmpty("app_gid", r.AppGID);
  return out;
}

// Both flags are written even when false, so a reader sees the outcome spelled out;
// core_start_failure appears just when there is something to tell.
json::Object ToJson(const UpdateResult& r) {
  json::Object out;
  out.Add("from_version", r.FromVersion)
      .Add("to_version", r.ToVersion)
      .Add("phase", r.Phase)
      .Add("core_activated", r.CoreActivated)
      .Add("rolled_back", r.RolledBack)
      .Add("protection_state", r.ProtectionState);
  out.AddOmitEmpty("core_start_failure", r.CoreStartFailure);
  return out;
}

json::Object ToJson(const RouterConsolePairRequest& r) {
  json::Object out;
  out.Add("role", r.Role);
  return out;
}

json::Object ToJson(const RouterConsolePair& r) {
  json::Object out;
  out.Add("code", r.Code).Add("expires_in", r.ExpiresIn).Add("router_id", r.RouterID);
  return out;
}

// The Parse functions from here on differ in the record name and the reader they pass. The two
// must belong to the same type, and a reader that returns another record type would normally not
// compile.
base::Result<ServerListResponse> ParseServerListResponse(std::string_view json_text) {
  return ParseRecord<ServerListResponse>(json_text, "ServerListResponse", ReadServerList);
}
base::Result<ServerSwitchResponse> ParseServerSwitchResponse(std::string_view json_text) {
  return ParseRecord<ServerSwitchResponse>(json_text, "ServerSwitchResponse", ReadServerSwitch);
}
base::Result<RuleList> ParseRuleList(std::string_view json_text) {
  return ParseRecord<RuleList>(json_text, "RuleList", ReadRuleList);
}
base::Result<Settings> ParseSettings(std::string_view json_text) {
  return ParseRecord<Settings>(json_text, "Settings", ReadSettings);
}
base::Result<LogsResponse> ParseLogsResponse(std::string_view json_text) {
  return ParseRecord<LogsResponse>(json_text, "LogsResponse", ReadLogs);
}
base::Result<UpdateResult> ParseUpdateResult(std::string_view json_text) {
  return ParseRecord<UpdateResult>(json_text, "UpdateResult", ReadUpdateResult);
}
base::Result<GuardianFailureBody> ParseGuardianFailureBody(std::string_view json_text) {
  return ParseRecord<GuardianFailureBody>(json_text, "guardianFailureBody", ReadFailureBody);
}
base::Result<RouterConsolePair> ParseRouterConsolePair(std::string_view json_text) {
  return ParseRecord<RouterConsolePair>(json_text, "RouterConsolePair", ReadRouterConsolePair);
}

}  // namespace trelm::guardianapi
