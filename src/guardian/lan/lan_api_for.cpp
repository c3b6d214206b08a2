/*
 * Assembles the LAN API from the daemon's configuration and inputs. LanAPIFor settles the router
 * identity first, since without one nothing is built, and fills the management parts only when a
 * controller is given. Those parts are closures that run long after the build has returned, so
 * they own or share what they use: the path, the controller and one ServersRoute.
 */
#include "guardian/lan/lan_api_for.h"

#include <filesystem>

#include "base/log.h"
#include "guardian/servers/servers_route.h"
#include "setup/servers.h"

namespace trelm::guardian::lan {

std::function<base::Status(const base::Context&, bool)> ModeSetterFor(std::shared_ptr<LanController> controller) {
  return [controller](const base::Context& ctx, bool up) {
    // WithoutCancel comes before WithTimeout, so a request that ends midway does not stop the
    // switch and the limit counts from this call.
    auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kModeChangeLimit);
    auto changed = up ? controller->Up(bounded) : controller->Down(bounded);
    cancel();
    return changed;
  };
}

namespace {

base::Result<ServerNames> ListServerNames(const std::string& config_path) {
  auto listed = setup::ListServers(config_path);
  if (!listed) return base::Fail(listed.error());
  ServerNames names{.current = listed->current};
  for (const auto& server : listed->servers) names.names.push_back(server.name);
  return names;
}

}  // namespace

std::shared_ptr<LanAPI> LanAPIFor(const config::Config& cfg, const LanAPIInputs& inputs) {
  if (cfg.mode != "router" || inputs.config_path.empty()) return nullptr;
  const std::filesystem::path dir = std::filesystem::path(inputs.config_path).parent_path();
  auto identity = LoadOrCreateRouterIdentity((dir / kRouterIdentityFile).string());
  if (!identity) {
    base::Log("guardian_lan_api_disabled err={}", identity.error().message());
    return nullptr;
  }
  LanAPIParts parts{.identity = std::move(*identity),
                    .version = inputs.version,
                    .status = inputs.status,
                    .core = inputs.core,
                    .lan_cidrs = cfg.router.lan_cidrs};
  if (inputs.controller) {
    parts.trust = std::make_shared<LanTrustStore>((dir / kTrustFile).string(), inputs.edit_lock);
    parts.set_mode = ModeSetterFor(inputs.controller);
    // Captures the path and not a list, so the names are fetched again on each call.
    parts.list_servers = [path = inputs.config_path] { return ListServerNames(path); };
    // The API keeps a bare pointer, so the flag must outlive it.
    parts.switch_flag = &ProcessSwitchInFlight();
    parts.allow_next_manager_to_coexist = inputs.allow_next_manager_to_coexist;
    auto route = std::make_shared<ServersRoute>(LiveServersRouteOptions(0, inputs.config_path, inputs.edit_lock));
    parts.switch_server = [route](const base::Context&, const std::string& name, const std::string& actor) {
      return route->SwitchToNamedServer(name, actor).response;
    };
  }
  return std::make_shared<LanAPI>(std::move(parts));
}

}  // namespace trelm::guardian::lan
