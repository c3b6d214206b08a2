/*
 * Ties a periodic repair of the capture routes to the run: a background watch shares the readiness
 * flag with the run, and a ledger step ends it.
 */
#include "supervisor/run/routes_ready_phase.h"

#include "supervisor/run/route_watch_job.h"

namespace trelm::supervisor::detail {

void startRunRoutesReadyRepair(const base::Context& ctx, const Options& options,
                               const routesReinstall& reinstall,
                               std::shared_ptr<routeReadiness> routes, teardownLedger& ledger,
                               workerRegistry& workers) {
  // An empty std::function tests false, and calling one later would throw inside the watch.
  if (options.NoHijack || !reinstall) return;
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  const periodicJob job = startRouteWatchJob(
      watch_ctx, "routes-ready-repair",
      routesReadyWatch([routes] { return routes->ready(); },
                       [reinstall, routes](const base::Context& repair_ctx) {
                         return reinstall(repair_ctx, [routes] { return routes->ready(); });
                       }),
      workers);
  // Cancelling comes first, so that stop() does not wait on a watch whose context is still live.
  ledger.push("stop routes-ready repair", [job, cancel] {
    cancel();
    job.stop();
  });
}

}  // namespace trelm::supervisor::detail
