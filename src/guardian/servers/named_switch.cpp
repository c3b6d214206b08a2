// The switch as a user asks for it by name: record the choice, then move the running Core.
#include "guardian/servers/servers_route.h"

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "guardian/servers/route_replies.h"
#include "guardian/servers/switch_restore.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace http = base::http;
using detail::Refused;
using guardianapi::ServerSwitchResponse;

// True only when the configuration names the previous server again, which lets the caller report
// it as kept. The edit lock itself is passed on, and SwitchToNamedServer has released its own hold
// by this point.
bool ServersRoute::RestorePrevious(const std::string& failed, const std::string& previous) {
  auto restored = RestorePreviousServer(options_.files.config_path, options_.edit_lock, failed, previous);
  if (!restored) {
    base::Log("guardian_server_switch_revert_failed name={} err={}", base::Quote(failed), restored.error().message());
    return false;
  }
  if (*restored != RestoreResult::kRestored) return false;
  base::Log("guardian_server_switch_reverted name={} previous={}", base::Quote(failed), base::Quote(previous));
  return true;
}

// The choice is written first and the Core moved second, so a switch that can't be carried out may
// still leave the choice in the configuration.
NamedSwitch ServersRoute::SwitchToNamedServer(const std::string& name, const std::string& actor) {
  base::Log("guardian_server_switch_requested name={} {}", base::Quote(name), actor);
  const std::string& path = options_.files.config_path;
  auto edit = options_.edit_lock.Hold();
  auto before = setup::ListServers(path);
  // A failed read isn't fatal here: previous stays empty, which only rules out going back to it
  // later.
  const std::string previous = before ? before->current : "";
  if (auto set = setup::SetCurrentServer(path, base::TrimSpace(name)); !set) {
    base::Log("guardian_server_switch_write_failed name={} err={}", base::Quote(name), set.error().message());
    return {.response = Refused(set.error(), 400, "servers_unknown_name")};
  }
  // Read again under the same hold, so the links used below belong to the choice just written.
  auto configured = setup::ListServers(path);
  // Released before the Core is moved, so other edits don't wait for the switch.
  edit.unlock();
  // Called before the result of the second read is checked, because the file has changed either
  // way.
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
    // A running Core that stayed on (or went back to) the previous server has the
    // configuration name that one again. With no Core running nothing was tried, and the
    // choice stays recorded for the next start.
    const bool core_running = options_.status && options_.status().has_value();
    // RestorePrevious comes last because it writes the file. If the user picked the server that
    // was already current, previous and target are the same and there is nothing to put back.
    if (core_running && SwitchLeftPreviousServer(switched.error()) && !base::TrimSpace(previous).empty() &&
        !setup::SameServerName(previous, target->name) && RestorePrevious(target->name, previous)) {
      result.Kept = previous;
    }
  } else {
    result.Applied = true;
    base::Log("guardian_server_switch_applied name={} host={} {}", base::Quote(target->name), result.Host, actor);
  }
  // A failed hot switch is still answered with 200; Applied, Outcome and Kept tell the caller what
  // happened.
  return {.response = GuardianJSON(200, guardianapi::ToJson(result)), .result = result};
}

}  // namespace trelm::guardian
