/*
 * Turns the configuration file and the "member.json" record into answers about this Mac's fleet
 * membership, and writes changes to that record back. A record change runs as load, mutate, save
 * inside updateMemberState under one process-wide mutex, with ensureDeviceID as a typical
 * mutation. Adoption takes two steps: memberAdoption builds server entries from a manifest, and
 * once these have been added to the configuration, adoptedNames finds the names they ended up
 * with. Those names, kept in the record, are what fleetFallbackServers later uses to tell fleet
 * servers from the user's own. Functions that need the configuration read it afresh on every call,
 * so nothing here caches it.
 */
#include "guardian/fleet/member_record.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "fleet/keys.h"
#include "fleet/links.h"
#include "guardian/api/replies.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/match/running_server.h"
#include "platform/system_command.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeviceNameTimeout = 3s;
// Counted in code points, not bytes, so a cleaned name can take up to 256 bytes of UTF-8.
constexpr std::size_t kDeviceNameMaxRunes = 64;

// A file that cannot be read and one that does not parse both come back as nullopt, so callers
// cannot tell the two apart and must treat them alike.
std::optional<config::Config> ReadConfig(const std::string& config_path) {
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, config_path);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Covers U+0000 to U+001F, U+007F, and U+0080 to U+009F. It takes a decoded code point: in raw
// UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary characters.
bool IsControl(char32_t rune) { return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F); }

std::string HostName() {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the last byte stays
  // zero and the name is terminated even when it gets truncated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// The mutex is created on first use, which C++ makes thread-safe. It is not recursive: code
// already holding it must not call updateMemberState, which locks it again.
std::mutex& fleetMemberMu() {
  static std::mutex mu;
  return mu;
}

// Takes no lock itself. A caller that loaded the record first must hold fleetMemberMu from the
// load to this save, or a concurrent change is overwritten.
base::Status saveMemberState(const std::string& path, const memberState& state) {
  return saveFleetSecret(path, memberStateJSON(state));
}

currentPair readCurrentPair(const std::string& config_path) {
  auto config = ReadConfig(config_path);
  // A configuration without a server in use gives the same empty pair, with ok false, as one that
  // cannot be read.
  if (!config || config->server.empty()) return {};
  return {.name = config->current, .link = config->server, .udp = config->udp.transport, .ok = true};
}

bool matchesRuntime(const currentPair& pair, bool allow_host_match, const coreapi::RuntimeState& runtime) {
  if (!pair.ok) return false;
  // A reported digest settles the matter alone: when it does not match, the answer is false even
  // if the host is the same, because two servers or users can share a host.
  if (!runtime.TransportDigest.empty()) return MatchesPrimaryTransport(pair.link, pair.udp, runtime.TransportDigest);
  if (!allow_host_match) return false;
  auto host = setup::LinkHost(pair.link);
  return host && !host->empty() && base::EqualFold(*host, base::TrimSpace(runtime.ServerHost));
}

bool serverEndpointMoved(std::string_view old_link, std::string_view new_link) {
  auto old_host = setup::LinkHost(old_link);
  auto new_host = setup::LinkHost(new_link);
  // A link whose host cannot be read proves no move, so the answer is false rather than a guess.
  if (!old_host || !new_host) return false;
  if (!base::EqualFold(*old_host, *new_host)) return true;
  const int old_port = setup::LinkPort(old_link);
  const int new_port = setup::LinkPort(new_link);
  // Port 0 means the link states none. Ports 443 and 8443 on one host count as a move, while 0 and
  // 8443 do not.
  return old_port != 0 && new_port != 0 && old_port != new_port;
}

std::optional<bool> configGlobal(const std::string& config_path) {
  auto config = ReadConfig(config_path);
  if (!config) return std::nullopt;
  return config->global;
}

bool memberReloadCore(const fleetMemberDeps& deps) {
  if (!deps.reload) return false;
  if (auto reloaded = deps.reload(); !reloaded) {
    base::Log("guardian_fleet_member_reload_skipped err={}", reloaded.error().message());
    return false;
  }
  return true;
}

fleetReply fleetMemberBusy(const std::string& config_path, std::string_view action) {
  base::Log("guardian_fleet_member_busy action={}", action);
  base::json::Object body;
  body.Add("code", "fleet_busy");
  // Reads the record without taking fleetMemberMu, so the reply does not wait for the operation
  // that holds it. A failed load costs the reply just its "error" field.
  auto loaded = loadMemberState(memberStatePath(config_path));
  if (loaded && loaded->exists && !loaded->state.admin.empty()) body.Add("error", loaded->state.admin);
  return GuardianJSON(409, std::move(body));
}

// The two result lists run in parallel: ids[i] belongs to servers[i]. One server with unusable
// links or name fails the whole adoption, so a caller does not receive part of a manifest.
base::Result<memberAdoptionResult> memberAdoption(const fleet::Credential& cred, const fleet::Manifest& manifest) {
  // Two passes put the default server in front and keep the manifest's order for the rest. If
  // default_id matches no server, the first pass adds nothing and the order is simply the
  // manifest's.
  std::vector<const fleet::Server*> ordered;
  for (const fleet::Server& server : manifest.servers) {
    if (server.id == manifest.default_id) ordered.push_back(&server);
  }
  for (const fleet::Server& server : manifest.servers) {
    if (server.id != manifest.default_id) ordered.push_back(&server);
  }
  memberAdoptionResult adoption;
  for (const fleet::Server* server : ordered) {
    auto links = fleet::MemberLinks(*server, cred);
    if (!links) return base::Fail(links.error());
    if (!config::ValidateServerName(server->name)) {
      return base::Fail(base::Errorf("server {} has an unusable name", server->id));
    }
    adoption.servers.push_back({.Name = server->name,
                                .Link = links->link,
                                .UDP = links->udp,
                                .MatchKey = setup::ServerMatchKey(links->link),
                                .Replace = ""});
    adoption.ids.push_back(server->id);
  }
  return adoption;
}

base::Result<std::map<std::string, std::string>> adoptedNames(const std::string& config_path,
                                                              const std::vector<setup::AdoptedServer>& servers,
                                                              const std::vector<std::string>& ids) {
  auto listed = setup::ListServers(config_path);
  if (!listed) return base::Fail(listed.error());
  std::map<std::string, std::string> names;
  for (std::size_t i = 0; i < servers.size() && i < ids.size(); ++i) {
    const config::Server* found = nullptr;
    for (const config::Server& entry : listed->servers) {
      // Matching goes by link, not name, so an entry that is listed under a name other than the
      // manifest's is still found.
      if (entry.link == servers[i].Link) {
        found = &entry;
        break;
      }
    }
    // A single missing server fails the call, so a returned map has a name for each id that was
    // looked up.
    if (found == nullptr) return base::Fail(base::Errorf("server {} is not in the list after adopting it", ids[i]));
    names[ids[i]] = found->name;
  }
  return names;
}

guardianapi::FleetResponse memberView(const std::string& config_path, const memberState& state) {
  guardianapi::FleetResponse view;
  auto admin = loadAdminState(adminStatePath(config_path));
  // An administrator record that fails to load counts as absent here; the error is not passed on.
  view.Initialized = admin && admin->exists;
  view.FleetID = state.fleet_id;
  view.Admin = state.admin;
  view.Member = state.member;
  return view;
}

std::optional<updatedMemberState> updateMemberState(const std::string& config_path,
                                                    const std::function<bool(memberState&)>& mutate) {
  // Held across load, mutate and save, so two updates cannot both start from the same old record
  // and lose one change. `mutate` runs under it and should stay short.
  std::lock_guard hold(fleetMemberMu());
  const std::string path = memberStatePath(config_path);
  auto loaded = loadMemberState(path);
  if (!loaded || !loaded->exists || loaded->state.revoked) return std::nullopt;
  updatedMemberState updated{.state = std::move(loaded->state)};
  // When mutate answers false nothing is written and saved stays true, so saved == false means a
  // failed write and nothing else.
  if (mutate(updated.state)) {
    if (auto saved = saveMemberState(path, updated.state); !saved) {
      base::Log("guardian_fleet_member_state_save_failed err={}", saved.error().message());
      updated.saved = false;
    }
  }
  return updated;
}

// False covers both "already had one" and "could not make one"; callers tell them apart by
// checking whether device is still empty.
bool ensureDeviceID(memberState& state) {
  if (!state.device.empty()) return false;
  auto id = fleet::NewDeviceID();
  if (!id) {
    base::Log("guardian_fleet_device_id_failed err={}", id.error().message());
    return false;
  }
  state.device = std::move(*id);
  return true;
}

// Controls go first, then outer white space, then the excess length. Trimming after the first pass
// matters: "\t \x01\n" shrinks to a single space, which trimming then empties, letting
// deviceNameFrom fall back to the host name.
std::string cleanDeviceName(std::string_view text) {
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    auto rune = base::DecodeRune(text.substr(at));
    if (!rune) {  // not UTF-8: the byte stays, as any other non-control character does
      kept.push_back(text[at++]);
      continue;
    }
    if (!IsControl(rune->rune)) kept.append(text.substr(at, rune->width));
    at += rune->width;
  }
  const std::string_view trimmed = base::TrimUnicodeSpace(kept);
  std::string out;
  std::size_t runes = 0;
  for (std::size_t at = 0; at < trimmed.size() && runes < kDeviceNameMaxRunes; ++runes) {
    auto rune = base::DecodeRune(trimmed.substr(at));
    // A byte that does not decode counts as one code point. Stepping by whole widths means the cut
    // cannot split a character: 63 letters and "é" are 64 code points in 65 bytes and stay whole.
    const std::size_t width = rune ? rune->width : 1;
    out.append(trimmed.substr(at, width));
    at += width;
  }
  return out;
}

std::string deviceNameFrom(const std::optional<std::string>& computer_name, std::string_view host_name) {
  if (computer_name) {
    std::string name = cleanDeviceName(*computer_name);
    // A computer name left empty by cleaning is treated like a failed command.
    if (!name.empty()) return name;
  }
  return cleanDeviceName(host_name);
}

std::string liveDeviceName() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeviceNameTimeout);
  auto ran = platform::RunSystemCommand(ctx, "/usr/sbin/scutil", {"--get", "ComputerName"},
                                        platform::CommandStreams::kStdoutOnly);
  cancel();
  std::optional<std::string> computer_name;
  // Output is taken only from a run that exited with 0 before its deadline; text from a command
  // cut short could be an incomplete name.
  if (ran && ran->exit_code == 0 && !ran->context_ended) computer_name = ran->output;
  return deviceNameFrom(computer_name, HostName());
}

std::vector<config::Server> fleetFallbackServers(const std::string& config_path, const memberState& state) {
  auto config = ReadConfig(config_path);
  if (!config) return {};
  std::string current = config->current;
  // With no current server named, the first configured one counts as in use and is therefore left
  // out of the fallbacks.
  if (current.empty() && !config->servers.empty()) current = config->servers.front().name;
  std::vector<config::Server> others;
  for (const config::Server& server : config->servers) {
    if (setup::SameServerName(server.name, current)) continue;
    for (const auto& [id, name] : state.names) {
      if (setup::SameServerName(server.name, name)) {
        // Stops at the first matching name, so a server that two fleet ids map to is still listed
        // once.
        others.push_back(server);
        break;
      }
    }
  }
  return others;
}

}  // namespace trelm::guardian
