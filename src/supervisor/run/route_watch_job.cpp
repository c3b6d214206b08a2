/*
 * Registers a watch as a worker that runs every kRouteWatchTick. The watch moves into a shared
 * pointer, so each tick advances the same state, using the time from that tick's own context.
 */
#include "supervisor/run/route_watch_job.h"

#include <memory>

namespace trelm::supervisor::detail {

periodicJob startRouteWatchJob(const base::Context& ctx, std::string name, kernelRouteWatch watch,
                               workerRegistry& workers) {
  return workers.every(ctx, std::move(name), kRouteWatchTick,
                       [watch = std::make_shared<kernelRouteWatch>(std::move(watch))](
                           const base::Context& tick_ctx) {
                         watch->tick(tick_ctx, tick_ctx.clock().Now());
                       });
}

}  // namespace trelm::supervisor::detail
