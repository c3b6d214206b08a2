#include "supervisor/run/repair_phase.h"

#include "base/clock.h"
#include "base/log.h"
#include "supervisor/capture/route_watch.h"
#include "supervisor/pathrecovery/refollow.h"

namespace trelm::supervisor::detail {
namespace {

// A 30 s ticker on the run's clock, stopped by the named teardown step.
std::shared_ptr<base::Ticker> repairTicker(const base::Context& ctx, std::string step,
                                           std::chrono::nanoseconds period,
                                           teardownLedger& ledger) {
  auto ticker = std::make_shared<base::Ticker>(ctx.clock(), period);
  ledger.push(std::move(step), [ticker] { ticker->Stop(); });
  return ticker;
}

}  // namespace

routeProbe noticingRouteChanges(routeProbe probe, std::function<void()> changed) {
  struct answer {
    bool failed = false;
    RouteProbe seen;
    bool operator==(const answer& other) const {
      return failed == other.failed && seen.good == other.seen.good &&
             seen.known == other.seen.known;
    }
  };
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
  auto ticker = repairTicker(ctx, "stop direct-egress probe", kRouteWatchTick, ledger);
  workers.start(ctx, "direct-egress-repair",
                [ticker, mutator, routes_changed, record_route](const base::Context& worker) {
                  const routeRepair repair = [mutator, routes_changed, record_route](
                                                 const base::Context& repair_ctx) {
                    auto repaired = mutator->changeRoutes(
                        [&] { return liveEgressRepair(repair_ctx, record_route); });
                    routes_changed();
                    return repaired;
                  };
                  watchDirectEgress(worker, noticingRouteChanges(directEgressProbe, routes_changed),
                                    repair, tickerSource(*ticker));
                });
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
  if (status && outcome == refollowEffect::changed) {
    base::Log("server_bypass_refollow switched to the server's new address");
  }
  return status;
}

void startRunBypassWorkers(const base::Context& ctx, bypassWorkerInputs inputs,
                           teardownLedger& ledger, workerRegistry& workers) {
  auto refollowTicker =
      repairTicker(ctx, "stop server-bypass refollow", kBypassRefollowTick, ledger);
  workers.start(ctx, "server-bypass-refollow",
                [refollowTicker, inputs](const base::Context& worker) {
                  watchServerBypass(
                      worker, inputs.healthy,
                      [&](const base::Context& step) {
                        return refollowStep(*inputs.hooks, step, inputs.currentLinks());
                      },
                      tickerSource(*refollowTicker));
                });
  auto repairTicks =
      repairTicker(ctx, "stop server-bypass route repair", kRouteWatchTick, ledger);
  workers.start(ctx, "server-bypass-route-repair",
                [repairTicks, inputs](const base::Context& worker) {
                  const routeProbe probe = [&](const base::Context& step) {
                    return ServerBypassRoutesIntact(step, inputs.tun.Name,
                                                    [&] { return inputs.store->serverAddrs(); });
                  };
                  const routeRepair repair = [&](const base::Context& step) {
                    return inputs.hooks->reassertRoutes(step);
                  };
                  watchServerBypassRoutes(worker, probe, repair, tickerSource(*repairTicks));
                });
}

}  // namespace trelm::supervisor::detail
