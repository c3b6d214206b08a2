/*
 * Starts the run's periodic route workers and builds the control hooks. The direct-egress job
 * probes a route and repairs it through the live mutator's gate, while the bypass jobs call into
 * routeHooks to follow a moved server or put its routes back. The job callbacks hold copies of
 * their inputs, so they stay usable after the start function returns, and each stop step is pushed
 * right after its job exists.
 */
#include "supervisor/run/repair_phase.h"

#include "base/clock.h"
#include "base/log.h"
#include "supervisor/capture/route_watch.h"
#include "supervisor/pathrecovery/refollow.h"
#include "supervisor/run/route_watch_job.h"

namespace trelm::supervisor::detail {
routeProbe noticingRouteChanges(routeProbe probe, std::function<void()> changed) {
  struct answer {
    bool failed = false;
    RouteProbe seen;
    // Failures are compared without their text, so two lookups failing for different reasons count
    // as the same answer. A failed probe leaves seen at its defaults.
    bool operator==(const answer& other) const {
      return failed == other.failed && seen.good == other.seen.good &&
             seen.known == other.seen.known;
    }
  };
  // Held by shared pointer so that copies of the returned probe compare against one history. It
  // starts empty, which is why the first answer is not reported as a change.
  auto last = std::make_shared<std::optional<answer>>();
  return [probe = std::move(probe), changed = std::move(changed),
          last](const base::Context& ctx) -> base::Result<RouteProbe> {
    auto seen = probe(ctx);
    const answer now = seen ? answer{.seen = *seen} : answer{.failed = true};
    if (*last && **last != now) changed();
    *last = now;
    return seen;
  };
}

void startRunDirectEgressRepair(const base::Context& ctx, const Options& options,
                                std::shared_ptr<liveMutator> mutator, teardownLedger& ledger,
                                workerRegistry& workers, std::function<void()> routes_changed,
                                std::function<void(const std::vector<std::string>&)> record_route) {
  if (options.NoHijack) return;
  const routeRepair repair = [mutator, routes_changed,
                              record_route](const base::Context& repair_ctx) {
    // When the gate refuses, liveEgressRepair is not called, but routes_changed still runs,
    // because it follows the gate's return whatever the status.
    auto repaired =
        mutator->changeRoutes([&] { return liveEgressRepair(repair_ctx, record_route); });
    routes_changed();
    return repaired;
  };
  const periodicJob job = startRouteWatchJob(
      ctx, "direct-egress-repair",
      directEgressWatch(noticingRouteChanges(directEgressProbe, routes_changed), repair), workers);
  ledger.push("stop direct-egress probe", [job] { job.stop(); });
}

std::shared_ptr<routeHooks> newRunRouteHooks(std::shared_ptr<confirm::Engine> engine,
                                             bypassRefresh refresh,
                                             std::shared_ptr<liveMutator> mutator) {
  return std::make_shared<routeHooks>(routeHooksDeps{
      .engine = std::move(engine),
      .refresh = std::move(refresh),
      .recapture = [mutator] { return mutator->Rehijack(); },
      .reconnect = [mutator] { return mutator->Reconnect(); }});
}

base::Status refollowStep(routeHooks& hooks, const base::Context& ctx,
                          const std::vector<std::string>& links) {
  auto [outcome, status] = hooks.refollowServerBypass(ctx, links);
  // A changed outcome with a failing status is not logged as a switch; the error goes to the
  // caller instead.
  if (status && outcome == refollowEffect::changed) {
    base::Log("server_bypass_refollow switched to the server's new address");
  }
  return status;
}

void startRunBypassWorkers(const base::Context& ctx, bypassWorkerInputs inputs,
                           teardownLedger& ledger, workerRegistry& workers) {
  const periodicJob refollow = workers.every(
      ctx, "server-bypass-refollow", kBypassRefollowTick,
      [watch = std::make_shared<refollowWatch>(), inputs](const base::Context& step) {
        // The watch persists across ticks, while health and time are read on each one. Links are
        // fetched only when refollowOnTick calls the step.
        refollowOnTick(
            step, *watch, inputs.healthy(),
            [&](const base::Context& c) {
              return refollowStep(*inputs.hooks, c, inputs.currentLinks());
            },
            step.clock().Now());
      });
  ledger.push("stop server-bypass refollow", [refollow] { refollow.stop(); });
  const routeProbe probe = [inputs](const base::Context& step) {
    // Addresses are asked of the store through a callback, not captured at start, so the probe
    // sees the store's current contents.
    return ServerBypassRoutesIntact(step, inputs.tun.Name,
                                    [&] { return inputs.store->serverAddrs(); });
  };
  const routeRepair repair = [hooks = inputs.hooks](const base::Context& step) {
    return hooks->reassertRoutes(step);
  };
  const periodicJob routes = startRouteWatchJob(ctx, "server-bypass-route-repair",
                                                serverBypassRoutesWatch(probe, repair), workers);
  ledger.push("stop server-bypass route repair", [routes] { routes.stop(); });
}

}  // namespace trelm::supervisor::detail
