// Router mode: the record of the router routing installed now, and the watch that follows the
// server list of the configuration file. The macOS Core never installs router routing, so
// there the watch is not started and the records stay empty.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/bypass/gateway_plan.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/workers.h"

namespace trelm::supervisor {

// Releases the router guard; nothing to release on macOS.
base::Status RemoveRouterGuard();

namespace detail {

inline constexpr auto routerConfigPollInterval = std::chrono::seconds(10);

class routerRoutingState {
 public:
  struct Installed {
    RoutePlan routes;
    std::vector<ServerEndpoint> endpoints;
    bool active = false;
  };

  // Records what router routing is installed now.
  void record(bool active, RoutePlan routes, FirewallPlan forward, GuardPlan guard);
  Installed installed() const;
  // Whether the installed routing already carries the store's prefixes (as a multiset) and
  // its endpoints (in order).
  bool matches(const bypassStore& store) const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  bool active_ = false;
  RoutePlan routes_;
  FirewallPlan forward_;
  GuardPlan guard_;
};

using routerDigest = std::array<unsigned char, 32>;

// Runs `refresh` when the bytes' SHA-256 differs from `lastApplied`; the digest is stored
// only after a successful refresh, so a failure is tried again at the next tick.
base::Status applyRouterConfigChange(std::string_view bytes, routerDigest& lastApplied,
                                     const std::function<base::Status()>& refresh);

// With a path and a refresh: the periodic job "router-server-list" re-reads the file every 10 s
// and refreshes on a change (failures other than an armed change logged as
// "router_server_list_refresh_failed err=%v"), and the teardown step "stop router server
// list watch" stops it. Otherwise nothing.
void startRouterServerListWatch(const base::Context& ctx, const std::string& path,
                                const std::function<base::Status(const base::Context&)>& refresh,
                                teardownLedger& ledger, workerRegistry& registry);

}  // namespace detail
}  // namespace trelm::supervisor
