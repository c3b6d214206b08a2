/*
 * Decides how a run uses router routing, based on the TUN handle's mode flag and its optional
 * routing record. One helper fills in the direct server endpoints, and the refresh helpers wrap or
 * drop the callbacks that later keep the routing current.
 */
#include "supervisor/run/router_mode.h"

#include "supervisor/bypass/router_endpoints.h"
#include "supervisor/router/router_servers.h"

namespace trelm::supervisor::detail {

void fillRunRouterServers(tunHandle& tun, const config::Config& config,
                          const serverAddrMap& server_addrs) {
  if (!tun.RouterMode) return;
  tun.RouterServers = RouterServerEndpoints(config, server_addrs);
}

bypassRefresh runBypassRefresh(bypassRefresh refresher, std::shared_ptr<routerRoutingState> routing,
                               std::shared_ptr<const bypassStore> store) {
  if (!refresher || !routing || !store) return refresher;
  return [refresher = std::move(refresher), routing = std::move(routing),
          store = std::move(store)](const base::Context& ctx,
                                    const std::vector<std::string>& links) -> base::Result<bool> {
    auto changed = refresher(ctx, links);
    if (!changed) return changed;
    // The refresher's own flag is dropped here: if it reports false while the routing is behind
    // the store, the result is still true.
    return !routing->matches(*store);
  };
}

routerRefresh runRouterRefresh(const tunHandle& tun, bool no_hijack, routerRefresh refresh) {
  if (!tun.RouterMode || !tun.Routing || no_hijack) return {};
  return refresh;
}

bool routerTakenOver(const tunHandle& tun) {
  return tun.RouterMode && tun.Routing && tun.Routing->installed().active;
}

}  // namespace trelm::supervisor::detail
