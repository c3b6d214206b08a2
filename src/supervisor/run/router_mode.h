// Router mode in the Core's run: the server endpoints LAN clients may reach directly go into
// the TUN handle, and what follows installed router routing (the router refresh, the bypass
// refresh's change report, the take-over of the LAN) acts only where the platform supplies a
// router routing record. The macOS platform never does, so there it all stays off.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/bypass/refresh.h"
#include "supervisor/capture/tun_handle.h"

namespace trelm::supervisor::detail {

using routerRefresh = std::function<base::Status(const base::Context&)>;

// In router mode: the handle's RouterServers become the endpoints of the configuration's
// bypass links at the addresses the start resolved. Otherwise the handle is left alone.
void fillRunRouterServers(tunHandle& tun, const config::Config& config,
                          const serverAddrMap& server_addrs);

// The run's bypass refresh: the refresher's answer, except that with router routing
// installed a successful refresh reports a change exactly when that routing no longer
// matches the store, so the routing is put back until it does.
bypassRefresh runBypassRefresh(bypassRefresh refresher, std::shared_ptr<routerRoutingState> routing,
                               std::shared_ptr<const bypassStore> store);

// The refresh the router server-list watch runs: `refresh` when the handle is in router mode
// and carries a router routing record and the run changes routes; empty otherwise (and then
// no watch starts).
routerRefresh runRouterRefresh(const tunHandle& tun, bool no_hijack, routerRefresh refresh);

// Whether the capture took over a LAN as well as this machine: router routing is installed.
bool routerTakenOver(const tunHandle& tun);

}  // namespace trelm::supervisor::detail
