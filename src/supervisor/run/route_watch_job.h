// A kernel route's watch as a periodic job of the worker registry: ticked every
// kRouteWatchTick with the clock's time, one tick at a time.
#pragma once

#include <string>

#include "base/context.h"
#include "supervisor/capture/route_watch.h"
#include "supervisor/lifecycle/workers.h"

namespace trelm::supervisor::detail {

periodicJob startRouteWatchJob(const base::Context& ctx, std::string name, kernelRouteWatch watch,
                               workerRegistry& workers);

}  // namespace trelm::supervisor::detail
