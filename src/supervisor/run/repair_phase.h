// The run's route repair workers: the direct-egress repair started with the run, and the
// server-bypass refollow and route repair that the control socket's ready hook starts. Each
// is a periodic job, every 30 s, that its teardown step stops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/capture/route_watch.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/control/route_hooks.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/lifecycle/workers.h"

namespace trelm::supervisor::detail {

// Nothing with NoHijack; otherwise "direct-egress-repair" and "stop direct-egress probe".
// The repair never runs once the run's route restore has begun. `routes_changed` runs when
// the probe's answer differs from the tick before and after every repair; `record_route` keeps
// a route the repair put in for the run's restore.
void startRunDirectEgressRepair(const base::Context& ctx, const Options& options,
                                std::shared_ptr<liveMutator> mutator, teardownLedger& ledger,
                                workerRegistry& workers, std::function<void()> routes_changed,
                                std::function<void(const std::vector<std::string>&)> record_route);

// The probe, telling `changed` whenever its answer differs from the one before.
routeProbe noticingRouteChanges(routeProbe probe, std::function<void()> changed);

// The control hooks over the run's engine, bypass refresher and live mutator (the hooks keep
// the engine and the mutator alive).
std::shared_ptr<routeHooks> newRunRouteHooks(std::shared_ptr<confirm::Engine> engine,
                                             bypassRefresh refresh,
                                             std::shared_ptr<liveMutator> mutator);

struct bypassWorkerInputs {
  std::shared_ptr<routeHooks> hooks;
  std::shared_ptr<const bypassStore> store;
  tunHandle tun;
  // The live main tunnel's health.
  std::function<bool()> healthy;
  // The main slot's current link, then the UDP slot's when it is not empty.
  std::function<std::vector<std::string>()> currentLinks;
};

// "server-bypass-refollow" with "stop server-bypass refollow", then
// "server-bypass-route-repair" with "stop server-bypass route repair". Called by the ready
// hook unless the run has NoHijack.
void startRunBypassWorkers(const base::Context& ctx, bypassWorkerInputs inputs,
                           teardownLedger& ledger, workerRegistry& workers);

// One refollow step of the worker: the hook for the current links, and the switch logged
// when the server moved without error.
base::Status refollowStep(routeHooks& hooks, const base::Context& ctx,
                          const std::vector<std::string>& links);

}  // namespace trelm::supervisor::detail
