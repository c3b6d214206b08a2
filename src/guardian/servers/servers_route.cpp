/*
 * Answers the servers route: Serve checks the peer, the configuration path and the method, then
 * hands a GET to ServeList and a POST to Dispatch. Dispatch takes the switch flag, decodes the
 * body and picks the handler for the action. Lists are composed afresh from the files and the Core
 * status for each answer, so a reply after an edit shows what is stored. Failures are logged here
 * and sent to the client as short codes.
 */
#include "guardian/servers/servers_route.h"

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "coreapi/client.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"

namespace trelm::guardian {
namespace http = base::http;
using guardianapi::ServerListResponse;
using guardianapi::ServersRequest;

namespace {

constexpr std::string_view kEditActions[] = {"add", "name_single", "remove", "rename", "replace"};

// Compares exactly, so the caller must pass the action already trimmed and in lower case, as
// Dispatch does.
bool IsEditAction(std::string_view action) {
  for (std::string_view edit : kEditActions) {
    if (edit == action) return true;
  }
  return false;
}

void LogServerChange(std::string_view event, const std::string& name, const std::optional<std::string>& current) {
  if (current) {
    base::Log("{} name={} current={}", event, base::Quote(name), base::Quote(*current));
  } else {
    base::Log("{} name={} current=unknown", event, base::Quote(name));
  }
}

}  // namespace

// Leaves move_watch and fleet_issue_soon empty. The route tests both before use, so switches and
// edits work without them until the caller sets them.
ServersRouteOptions LiveServersRouteOptions(std::uint32_t owner_uid, std::string config_path,
                                            ConfigEditLock& edit_lock) {
  const std::string socket(coreapi::kCoreSocketPath);
  return {.owner_uid = owner_uid,
          .files = {.config_path = std::move(config_path)},
          .status = LiveCoreStatus(socket),
          .switch_to = LiveServerSwitch(socket),
          .probe = LiveServerProbe(socket),
          .switch_flag = &ProcessSwitchInFlight(),
          .edit_lock = edit_lock};
}

ServersRoute::ServersRoute(ServersRouteOptions options) : options_(std::move(options)) {}

http::Response ServersRoute::Serve(const http::Request& request) {
  // The peer check comes first, so a refused caller learns nothing about the configuration path or
  // the accepted methods.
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
  // The flag is taken before the body is decoded, so a POST that arrives during another action
  // gets 409 even if its body is malformed.
  auto flag = options_.switch_flag->TryTake();
  if (!flag.held()) {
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
  // " Probe " becomes "probe". A missing or blank action becomes empty, which means a switch to
  // the named server.
  const std::string action = base::ToLower(base::TrimSpace(req.Action));
  if (action.empty()) {
    NamedSwitch done = SwitchToNamedServer(req.Name, fmt::format("uid={}", uid));
    // The watch is told only when the switch produced a record; an answer without one leaves any
    // pending move as it was.
    if (done.result && options_.move_watch) {
      options_.move_watch->NoteServerAddressSwitch(done.result->Name, done.result->Host, done.result->Applied,
                                                   done.result->Outcome);
    }
    return std::move(done.response);
  }
  if (action == "probe") {
    // Probes only read; edits that arrive while they run are not refused for their sake.
    flag.Release();
    return Probe(uid);
  }
  if (action == "auto_switch") return AutoSwitch(req, uid);
  if (!IsEditAction(action)) {
    base::Log("guardian_server_action_rejected action={} uid={}", base::Quote(action), uid);
    return CodeReply(400, "servers_unknown_action");
  }
  // These three actions change an existing server, so they are refused for one that came from a
  // fleet administrator. An add or name_single skips this check.
  if ((action == "remove" || action == "rename" || action == "replace") &&
      MemberManagedServer(options_.files.config_path, req.Name)) {
    base::Log("guardian_server_{}_rejected reason=fleet_managed name={} uid={}", action,
              base::Quote(base::TrimSpace(req.Name)), uid);
    return CodeReply(409, "servers_fleet_managed");
  }
  // The last branch is reached only by name_single, because IsEditAction let just five actions
  // through. An action added to kEditActions needs its own branch here, or it would run
  // NameSingle.
  http::Response answer = action == "add"       ? Add(req, uid)
                          : action == "replace" ? Replace(req, uid)
                          : action == "remove"  ? Remove(req, uid)
                          : action == "rename"  ? Rename(req, uid)
                                                : NameSingle(req, uid);
  // Only an edit answered with 200 triggers the fleet callback; a refused or failed one doesn't.
  if (answer.status == 200 && options_.fleet_issue_soon) options_.fleet_issue_soon();
  return answer;
}

// Answers 200 even when the list can't be read back, because an error would suggest that the edit
// was not stored. The reply then holds just the configuration path and whatever annotate adds.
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
  // An empty event suppresses the closing log line after a successful read.
  if (!event.empty()) LogServerChange(event, name, list->Current);
  return GuardianJSON(200, guardianapi::ToJson(*list));
}

// Gives nothing when the configuration can't be read or parsed, or has no server link. A returned
// pair therefore has a non-empty link, while its name and udp may be empty.
std::optional<CurrentPair> ServersRoute::ReadCurrentPair() const {
  auto bytes = config::ReadFile(options_.files.config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, options_.files.config_path);
  if (!parsed || parsed->server.empty()) return std::nullopt;
  return CurrentPair{.name = parsed->current, .link = parsed->server, .udp = parsed->udp.transport};
}

}  // namespace trelm::guardian
