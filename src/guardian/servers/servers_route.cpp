#include "guardian/servers/servers_route.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "coreapi/client.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "localsettings/localsettings.h"
#include "setup/config_file.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace http = base::http;
using guardianapi::ProbeReport;
using guardianapi::ServerListResponse;
using guardianapi::ServersRequest;
using guardianapi::ServerSwitchResponse;

namespace {

constexpr std::string_view kEditActions[] = {"add", "name_single", "remove", "rename", "replace"};

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

bool IsEditAction(std::string_view action) {
  for (std::string_view edit : kEditActions) {
    if (edit == action) return true;
  }
  return false;
}

// A configuration that could not be read or written is the Guardian's failure, not the
// caller's: 500, whatever the action would answer for a refusal.
std::optional<http::Response> FileFailure(const base::Error& err) {
  if (base::Is(err, setup::ErrConfigUnreadable)) return CodeReply(500, "servers_read_failed");
  if (base::Is(err, setup::ErrConfigUnwritable)) return CodeReply(500, "servers_write_failed");
  return std::nullopt;
}

http::Response Refused(const base::Error& err, int status, std::string_view code) {
  if (auto failure = FileFailure(err)) return std::move(*failure);
  return CodeReply(status, code);
}

std::string MovedServerName(const config::Server& existing, const std::string& candidate, bool given) {
  if (given) return candidate;
  auto old_host = setup::LinkHost(existing.link);
  if (old_host && setup::SameServerName(existing.name, *old_host)) return candidate;
  return existing.name;
}

// A file without a servers list whose one transport is a top-level `server` link.
std::optional<config::Server> LegacySingleServer(const std::string& config_path) {
  auto bytes = base::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, config_path);
  if (!parsed || !parsed->servers.empty() || parsed->server.empty() || parsed->transports.size() > 1) {
    return std::nullopt;
  }
  return config::Server{.name = "", .link = parsed->server, .udp = parsed->udp.transport};
}

void LogServerChange(std::string_view event, const std::string& name, const std::optional<std::string>& current) {
  if (current) {
    base::Log("{} name={} current={}", event, base::Quote(name), base::Quote(*current));
  } else {
    base::Log("{} name={} current=unknown", event, base::Quote(name));
  }
}

}  // namespace

base::Result<ServersRequest> DecodeServersRequest(std::string_view body) {
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    // The stream form reads one value and leaves whatever follows it unread.
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  auto fields = base::json::Fields::Of(value, "guardianapi.ServersRequest");
  if (!fields) return base::Fail(fields.error());
  if (auto known = fields->RefuseUnknown({"action", "name", "link", "udp", "clear_udp", "new_name", "enabled"});
      !known) {
    return base::Fail(known.error());
  }
  ServersRequest r;
  return base::json::Finished(
      base::json::FirstFailure({fields->Read("action", r.Action), fields->Read("name", r.Name),
                                fields->Read("link", r.Link), fields->Read("udp", r.UDP),
                                fields->Read("clear_udp", r.ClearUDP), fields->Read("new_name", r.NewName),
                                fields->Read("enabled", r.Enabled)}),
      std::move(r));
}

ServersRouteOptions LiveServersRouteOptions(std::uint32_t owner_uid, std::string config_path,
                                            ConfigEditLock& edit_lock) {
  const std::string socket(coreapi::kCoreSocketPath);
  return {.owner_uid = owner_uid,
          .files = {.config_path = std::move(config_path)},
          .status = LiveCoreStatus(socket),
          .switch_to = LiveServerSwitch(socket),
          .probe = LiveServerProbe(socket),
          .switch_flag = &ProcessSwitchInFlight(),
          .edit_lock = &edit_lock};
}

ServersRoute::ServersRoute(ServersRouteOptions options) : options_(std::move(options)) {}

http::Response ServersRoute::Serve(const http::Request& request) {
  if (!AuthorizeOwnerPeer(request, options_.owner_uid)) return ErrorReply(403, "servers require owner or root peer");
  if (base::TrimSpace(options_.files.config_path).empty()) {
    return ErrorReply(501, "servers unavailable: no config path");
  }
  if (request.method == "GET") return ServeList();
  if (request.method == "POST") return Dispatch(request);
  return MethodNotAllowed();
}

http::Response ServersRoute::ServeList() {
  auto list = ServersSnapshot(options_.files, options_.status, options_.clock->Now());
  if (!list) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, list.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  return GuardianJSON(200, guardianapi::ToJson(*list));
}

http::Response ServersRoute::Dispatch(const http::Request& request) {
  auto flag = options_.switch_flag->TryTake();
  if (!flag.owns_lock()) {
    base::Log("guardian_server_switch_rejected reason=busy");
    return CodeReply(409, "servers_switch_busy");
  }
  const std::uint32_t uid = PeerUID(request).value_or(0);
  auto decoded = DecodeServersRequest(request.body);
  if (!decoded) {
    base::Log("guardian_server_request_rejected reason=bad_json uid={} err={}", uid, decoded.error().message());
    return CodeReply(400, "servers_bad_request");
  }
  const ServersRequest& req = *decoded;
  const std::string action = base::ToLower(base::TrimSpace(req.Action));
  if (action.empty()) {
    NamedSwitch done = SwitchToNamedServer(req.Name, fmt::format("uid={}", uid));
    if (done.result && options_.move_watch) {
      options_.move_watch->NoteServerAddressSwitch(done.result->Name, done.result->Host, done.result->Applied,
                                                   done.result->Outcome);
    }
    return std::move(done.response);
  }
  if (action == "probe") {
    // Probes only read; edits that arrive while they run are not refused for their sake.
    flag.unlock();
    return Probe(uid);
  }
  if (action == "auto_switch") return AutoSwitch(req, uid);
  if (!IsEditAction(action)) {
    base::Log("guardian_server_action_rejected action={} uid={}", base::Quote(action), uid);
    return CodeReply(400, "servers_unknown_action");
  }
  if ((action == "remove" || action == "rename" || action == "replace") &&
      MemberManagedServer(options_.files.config_path, req.Name)) {
    base::Log("guardian_server_{}_rejected reason=fleet_managed name={} uid={}", action,
              base::Quote(base::TrimSpace(req.Name)), uid);
    return CodeReply(409, "servers_fleet_managed");
  }
  http::Response answer = action == "add"       ? Add(req, uid)
                          : action == "replace" ? Replace(req, uid)
                          : action == "remove"  ? Remove(req, uid)
                          : action == "rename"  ? Rename(req, uid)
                                                : NameSingle(req, uid);
  if (answer.status == 200 && options_.fleet_issue_soon) options_.fleet_issue_soon();
  return answer;
}

http::Response ServersRoute::ListAfterEdit(std::string_view event, const std::string& name,
                                           const std::function<void(ServerListResponse&)>& annotate) {
  auto list = ServersSnapshot(options_.files, options_.status, options_.clock->Now());
  if (!list) {
    // The edit is stored; the answer says so, with what is known of it.
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, list.error().message());
    LogServerChange(event, name, std::nullopt);
    ServerListResponse stored{.ConfigPath = options_.files.config_path};
    if (annotate) annotate(stored);
    return GuardianJSON(200, guardianapi::ToJson(stored));
  }
  if (annotate) annotate(*list);
  if (!event.empty()) LogServerChange(event, name, list->Current);
  return GuardianJSON(200, guardianapi::ToJson(*list));
}

std::optional<CurrentPair> ServersRoute::ReadCurrentPair() const {
  auto bytes = base::ReadFile(options_.files.config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, options_.files.config_path);
  if (!parsed || parsed->server.empty()) return std::nullopt;
  return CurrentPair{.name = parsed->current, .link = parsed->server, .udp = parsed->udp.transport};
}

http::Response ServersRoute::Add(const ServersRequest& req, std::uint32_t uid) {
  std::string name = Trimmed(req.Name);
  const std::string link = Trimmed(req.Link);
  const std::string udp = Trimmed(req.UDP);
  const bool given = !name.empty();
  base::Log("guardian_server_add_requested name={} uid={} has_udp={}", base::Quote(name), uid, !udp.empty());
  auto host = setup::LinkHost(link);
  if (given && !host) {
    base::Log("guardian_server_add_failed reason=bad_link");
    return CodeReply(400, "servers_add_failed");
  }
  if (!given) {
    if (!host) {
      base::Log("guardian_server_add_failed reason=derive_name");
      return CodeReply(400, "servers_add_failed");
    }
    if (!config::ValidateServerName(*host)) {
      base::Log("guardian_server_add_failed reason=derive_name_invalid");
      return CodeReply(400, "servers_add_failed");
    }
    name = *host;
  }
  if (!udp.empty() && !setup::LinkHost(udp)) {
    base::Log("guardian_server_add_failed reason=bad_udp_link");
    return CodeReply(400, "servers_add_failed");
  }

  auto edit = options_.edit_lock->Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  // The same deployment under the same credential, or the one entry of that deployment under
  // an older credential: the server moved or its credential was rotated, so the entry takes
  // the new link rather than a second entry appearing.
  auto existing = setup::SameDeployment(configured->servers, link);
  if (!existing) existing = setup::SameServerOtherCredential(configured->servers, link);
  if (existing) {
    const std::string moved_name = MovedServerName(*existing, name, given);
    edit.unlock();
    return Move(moved_name, link, *existing, udp);
  }
  if (!configured->has_list) {
    auto legacy = LegacySingleServer(options_.files.config_path);
    if (legacy && setup::SameDeployment({*legacy}, link)) {
      if (auto migrated = setup::MigrateLegacyServer(options_.files.config_path, name); !migrated) {
        base::Log("guardian_server_move_failed name={} err={}", base::Quote(name), migrated.error().message());
        return Refused(migrated.error(), 400, "servers_add_failed");
      }
      legacy->name = name;
      edit.unlock();
      return Move(name, link, *legacy, udp);
    }
  }
  if (ServerNamed(configured->servers, name)) {
    base::Log("guardian_server_add_rejected reason=name_exists name={}", base::Quote(name));
    return CodeReply(409, "servers_name_exists");
  }
  if (auto added = setup::AddServer(options_.files.config_path, name, link, udp); !added) {
    base::Log("guardian_server_add_failed name={} err={}", base::Quote(name), added.error().message());
    return Refused(added.error(), 400, "servers_add_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_added", name, [&](ServerListResponse& list) { list.Added = name; });
}

http::Response ServersRoute::Move(const std::string& new_name, const std::string& link,
                                  const config::Server& existing, const std::string& udp) {
  auto edit = options_.edit_lock->Hold();
  std::optional<CurrentPair> previous;
  if (options_.move_watch) {
    previous = ReadCurrentPair();
    if (previous && !setup::SameServerName(previous->name, existing.name)) previous.reset();
  }
  const std::string udp_link = !udp.empty() ? udp : setup::MovedUDPLink(existing.udp, existing.link, link);
  if (auto replaced = setup::ReplaceServerLink(options_.files.config_path, existing.name, link, udp_link);
      !replaced) {
    base::Log("guardian_server_move_failed name={} err={}", base::Quote(existing.name), replaced.error().message());
    return Refused(replaced.error(), 400, "servers_add_failed");
  }
  std::string final_name = existing.name;
  std::string renamed_from;
  if (!new_name.empty() && new_name != existing.name) {
    if (auto renamed = setup::RenameServer(options_.files.config_path, existing.name, new_name); !renamed) {
      base::Log("guardian_server_rename_skipped name={} new_name={} err={}", base::Quote(existing.name),
                base::Quote(new_name), renamed.error().message());
    } else {
      renamed_from = existing.name;
      final_name = new_name;
    }
  }
  edit.unlock();
  const bool move_recovery =
      options_.move_watch && options_.move_watch->RememberServerAddressMove(final_name, link, previous);
  return ListAfterEdit("guardian_server_moved", final_name, [&](ServerListResponse& list) {
    list.Added = final_name;
    list.Moved = true;
    list.RenamedFrom = renamed_from;
    list.MoveRecovery = move_recovery;
  });
}

http::Response ServersRoute::Replace(const ServersRequest& req, std::uint32_t uid) {
  const std::string name = Trimmed(req.Name);
  const std::string link = Trimmed(req.Link);
  const std::string udp = Trimmed(req.UDP);
  base::Log("guardian_server_replace_requested name={} uid={} has_udp={} clear_udp={}", base::Quote(name), uid,
            !udp.empty(), req.ClearUDP);
  if (name.empty() || link.empty()) {
    base::Log("guardian_server_replace_failed reason=bad_request name={}", base::Quote(name));
    return CodeReply(400, "servers_bad_request");
  }
  auto edit = options_.edit_lock->Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  const config::Server* target = nullptr;
  for (const config::Server& server : configured->servers) {
    if (setup::SameServerName(server.name, name)) {
      target = &server;
      break;
    }
  }
  if (target == nullptr) {
    base::Log("guardian_server_replace_rejected reason=unknown_name name={}", base::Quote(name));
    return CodeReply(400, "servers_unknown_name");
  }
  const std::string stored = target->name;
  if (!setup::LinkHost(link)) {
    base::Log("guardian_server_replace_rejected reason=bad_link name={}", base::Quote(stored));
    return CodeReply(400, "servers_replace_failed");
  }
  if (!udp.empty() && !setup::LinkHost(udp)) {
    base::Log("guardian_server_replace_rejected reason=bad_udp_link name={}", base::Quote(stored));
    return CodeReply(400, "servers_replace_failed");
  }
  if (req.ClearUDP && !udp.empty()) {
    base::Log("guardian_server_replace_rejected reason=clear_udp_with_udp name={}", base::Quote(stored));
    return CodeReply(400, "servers_bad_request");
  }
  const std::string udp_link = !udp.empty() ? udp : req.ClearUDP ? "" : Trimmed(target->udp);
  if (auto replaced = setup::ReplaceServerLink(options_.files.config_path, stored, link, udp_link); !replaced) {
    base::Log("guardian_server_replace_failed name={} err={}", base::Quote(stored), replaced.error().message());
    return Refused(replaced.error(), 400, "servers_replace_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_replaced", stored);
}

http::Response ServersRoute::Remove(const ServersRequest& req, std::uint32_t uid) {
  const std::string name = Trimmed(req.Name);
  base::Log("guardian_server_remove_requested name={} uid={}", base::Quote(name), uid);
  if (name.empty()) return CodeReply(400, "servers_bad_request");
  auto edit = options_.edit_lock->Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  if (setup::SameServerName(configured->current, name)) {
    base::Log("guardian_server_remove_rejected reason=current name={}", base::Quote(name));
    return CodeReply(409, "servers_remove_current");
  }
  if (!ServerNamed(configured->servers, name)) {
    base::Log("guardian_server_remove_rejected reason=unknown_name name={}", base::Quote(name));
    return CodeReply(400, "servers_unknown_name");
  }
  if (auto removed = setup::RemoveServer(options_.files.config_path, name); !removed) {
    base::Log("guardian_server_remove_failed name={} err={}", base::Quote(name), removed.error().message());
    return Refused(removed.error(), 400, "servers_remove_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_removed", name);
}

http::Response ServersRoute::Rename(const ServersRequest& req, std::uint32_t uid) {
  const std::string name = Trimmed(req.Name);
  const std::string new_name = Trimmed(req.NewName);
  base::Log("guardian_server_rename_requested name={} new_name={} uid={}", base::Quote(name), base::Quote(new_name),
            uid);
  if (name.empty() || new_name.empty() || name == new_name) return CodeReply(400, "servers_bad_request");
  if (!config::ValidateServerName(new_name)) return CodeReply(400, "servers_bad_name");
  auto edit = options_.edit_lock->Hold();
  auto configured = setup::ListServers(options_.files.config_path);
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, configured.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  std::optional<std::size_t> target;
  std::optional<std::size_t> holder;
  for (std::size_t i = 0; i < configured->servers.size(); ++i) {
    if (!target && setup::SameServerName(configured->servers[i].name, name)) target = i;
    if (!holder && setup::SameServerName(configured->servers[i].name, new_name)) holder = i;
  }
  if (!target) return CodeReply(400, "servers_unknown_name");
  if (holder && *holder != *target) return CodeReply(409, "servers_name_exists");
  const std::string stored = configured->servers[*target].name;
  if (auto renamed = setup::RenameServer(options_.files.config_path, stored, new_name); !renamed) {
    base::Log("guardian_server_rename_failed name={} err={}", base::Quote(stored), renamed.error().message());
    return Refused(renamed.error(), 400, "servers_rename_failed");
  }
  edit.unlock();
  if (options_.move_watch) options_.move_watch->RenamePendingMove(stored, new_name);
  return ListAfterEdit("guardian_server_renamed", new_name);
}

http::Response ServersRoute::NameSingle(const ServersRequest& req, std::uint32_t uid) {
  auto edit = options_.edit_lock->Hold();
  auto legacy = LegacySingleServer(options_.files.config_path);
  auto configured = setup::ListServers(options_.files.config_path);
  if (!legacy || !configured || configured->has_list) {
    edit.unlock();
    return ListAfterEdit("", "");
  }
  std::string name = Trimmed(req.NewName);
  if (name.empty()) name = setup::LinkHost(legacy->link).value_or("");
  base::Log("guardian_server_name_single_requested name={} uid={}", base::Quote(name), uid);
  if (!config::ValidateServerName(name)) return CodeReply(400, "servers_bad_name");
  if (auto migrated = setup::MigrateLegacyServer(options_.files.config_path, name); !migrated) {
    base::Log("guardian_server_name_single_failed name={} err={}", base::Quote(name), migrated.error().message());
    return Refused(migrated.error(), 400, "servers_rename_failed");
  }
  edit.unlock();
  return ListAfterEdit("guardian_server_named", name);
}

http::Response ServersRoute::AutoSwitch(const ServersRequest& req, std::uint32_t uid) {
  if (!req.Enabled) return CodeReply(400, "servers_bad_request");
  const bool enabled = *req.Enabled;
  const std::string path =
      options_.files.local_settings.empty() ? localsettings::Path() : options_.files.local_settings;
  {
    auto edit = options_.edit_lock->Hold();
    if (auto updated = localsettings::Update(path, [&](localsettings::Settings& s) { s.servers_auto_switch = enabled; });
        !updated) {
      base::Log("guardian_servers_auto_switch_write_failed err={}", updated.error().message());
      return CodeReply(500, "servers_write_failed");
    }
  }
  base::Log("guardian_servers_auto_switch enabled={} uid={}", enabled, uid);
  return ListAfterEdit("", "");
}

http::Response ServersRoute::Probe(std::uint32_t uid) {
  if (!options_.probe) return ErrorReply(501, "probe unavailable");
  auto list = ServersSnapshot(options_.files, options_.status, options_.clock->Now());
  if (!list) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, list.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  base::Log("guardian_server_probe_requested count={} uid={}", list->Servers.size(), uid);
  const auto deadline = options_.clock->Now() + options_.probe_budget;
  std::atomic<std::size_t> next{0};
  auto probe_all = [&] {
    for (std::size_t i = next++; i < list->Servers.size(); i = next++) {
      guardianapi::ServerEntry& entry = list->Servers[i];
      ProbeReport report;
      if (entry.Host.empty()) {
        report = {.Error = "no host could be parsed out of the link", .ErrorCode = "link_unparsed"};
      } else {
        auto result = options_.clock->Now() < deadline
                          ? options_.probe(entry.Host, static_cast<int>(entry.Port))
                          : base::Result<coreapi::ProbeResult>(base::Fail(base::Error("the probe budget was spent")));
        if (!result) {
          base::Log("guardian_server_probe_failed host={} err={}", entry.Host, result.error().message());
          report = {.Error = "could not measure (is trelm running?)", .ErrorCode = "core_unreachable"};
        } else {
          report = {.Measured = true, .Reachable = result->Reachable, .RTTMS = result->RTTMS,
                    .Error = result->Error, .ErrorCode = result->ErrorCode};
        }
      }
      entry.Probe = std::move(report);
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(options_.probe_threads, list->Servers.size());
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(probe_all);
  }
  return GuardianJSON(200, guardianapi::ToJson(*list));
}

void ServersRoute::RestorePrevious(const std::string& failed, const std::string& previous) {
  const std::string& path = options_.files.config_path;
  auto edit = options_.edit_lock->Hold();
  auto now = setup::ListServers(path);
  // Someone chose again meanwhile: theirs stands.
  if (!now || !setup::SameServerName(now->current, failed)) return;
  if (auto reverted = setup::SetCurrentServer(path, previous); !reverted) {
    base::Log("guardian_server_switch_revert_failed name={} err={}", base::Quote(failed), reverted.error().message());
    return;
  }
  base::Log("guardian_server_switch_reverted name={} previous={}", base::Quote(failed), base::Quote(previous));
}

NamedSwitch ServersRoute::SwitchToNamedServer(const std::string& name, const std::string& actor) {
  base::Log("guardian_server_switch_requested name={} {}", base::Quote(name), actor);
  const std::string& path = options_.files.config_path;
  auto edit = options_.edit_lock->Hold();
  auto before = setup::ListServers(path);
  const std::string previous = before ? before->current : "";
  if (auto set = setup::SetCurrentServer(path, base::TrimSpace(name)); !set) {
    base::Log("guardian_server_switch_write_failed name={} err={}", base::Quote(name), set.error().message());
    return {.response = Refused(set.error(), 400, "servers_unknown_name")};
  }
  auto configured = setup::ListServers(path);
  edit.unlock();
  if (options_.fleet_issue_soon) options_.fleet_issue_soon();
  if (!configured) {
    base::Log("guardian_servers_read_failed path={} err={}", path, configured.error().message());
    return {.response = CodeReply(500, "servers_read_failed")};
  }
  const config::Server* target = nullptr;
  for (const config::Server& server : configured->servers) {
    if (setup::SameServerName(server.name, configured->current)) {
      target = &server;
      break;
    }
  }
  if (target == nullptr) return {.response = CodeReply(500, "servers_read_failed")};
  ServerSwitchResponse result{.Name = target->name, .Host = setup::LinkHost(target->link).value_or("")};
  const std::string main = setup::DecodeLink(target->link);
  const std::string udp = base::TrimSpace(target->udp).empty() ? "" : setup::DecodeLink(target->udp);
  if (!options_.switch_to) return {.response = ErrorReply(501, "switch unavailable")};
  if (auto switched = options_.switch_to(target->name, main, udp); !switched) {
    base::Log("guardian_server_switch_hot_failed name={} err={}", base::Quote(target->name), switched.error().message());
    result.Outcome = SwitchOutcomeCode(switched.error());
    // A running Core stays on (or goes back to) the previous server, so the configuration
    // names that one again: the next Core start must not pick a server just proven bad.
    // With no Core running nothing was tried, and the choice stays recorded for the next start.
    const bool core_running = options_.status && options_.status().has_value();
    if (core_running && !base::TrimSpace(previous).empty() && !setup::SameServerName(previous, target->name)) {
      RestorePrevious(target->name, previous);
    }
  } else {
    result.Applied = true;
    base::Log("guardian_server_switch_applied name={} host={} {}", base::Quote(target->name), result.Host, actor);
  }
  return {.response = GuardianJSON(200, guardianapi::ToJson(result)), .result = result};
}

}  // namespace trelm::guardian
