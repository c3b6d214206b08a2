/*
 * Builds the tunnel watch on live sources: health, probes, runtime facts and switches go through
 * the Core's control socket, while direct egress comes from the host and the administrator from
 * the fleet member record. The functions ask at the time the watch calls them. The pending move is
 * loaded once, when the watch is made. The watch keeps a reference to the edit lock, which must
 * therefore outlive it.
 */
#include "guardian/watch/live_watch.h"

#include "coreapi/client.h"
#include "fleetfile/roles.h"
#include "guardian/servers/server_list.h"
#include "hostnet/route_lookup.h"
#include "localsettings/localsettings.h"

namespace trelm::guardian {

std::string FleetAdminOfServer(const std::string& config_path, const std::string& server_name) {
  if (!MemberManagedServer(config_path, server_name)) return "";
  auto member = fleetfile::LoadMemberView(config_path);
  if (!member || !*member) return "";
  return (*member)->admin;
}

std::shared_ptr<TunnelWatch> NewLiveTunnelWatch(const std::string& config_path, std::function<std::string()> desired,
                                                ConfigEditLock& edit_lock, const std::string& core_socket) {
  // The functions below copy this path, since they are called long after this one has returned.
  const std::string socket = core_socket.empty() ? std::string(coreapi::kCoreSocketPath) : core_socket;
  TunnelWatchDeps deps{
      .ConfigPath = config_path,
      .SettingsPath = localsettings::Path(),
      .Desired = std::move(desired),
      .TunnelHealthy = [socket](const base::Context& ctx) -> base::Result<bool> {
        auto state = coreapi::FetchRuntimeStateContext(ctx, socket);
        if (!state) return base::Fail(state.error());
        return state->TunnelHealthy;
      },
      .Probe = [socket](const base::Context& ctx, const std::string& host, std::int64_t port) {
        return coreapi::ProbeControlContext(ctx, socket, host, port);
      },
      .DirectEgress = [](const base::Context& ctx) {
        auto egress = hostnet::DirectEgressReachable(ctx);
        // An undecided test stays unknown, because a plain false would make ClassifyTunnelDown
        // blame the local network.
        if (!egress || !egress->known) return tristate::Tristate::Unknown;
        return tristate::FromBool(egress->reachable);
      },
      .Switch = LiveServerSwitch(socket),
      .Runtime = [socket](const base::Context& ctx) { return coreapi::FetchRuntimeStateContext(ctx, socket); },
      .FleetAdminOf = [config_path](const std::string& name) { return FleetAdminOfServer(config_path, name); },
      .EditLock = edit_lock,
  };
  return std::make_shared<TunnelWatch>(std::move(deps), LoadServerAddressMove(config_path));
}

}  // namespace trelm::guardian
