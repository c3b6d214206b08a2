// The routes-ready repair: a route change that failed half-way leaves the capture routes
// marked as not installed, and nothing else would ever put them back.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/run/capture_phase.h"

namespace trelm::supervisor::detail {

using routesReinstall = std::function<base::Status(const base::Context&, std::function<bool()>)>;

// Starts "routes-ready-repair" (a 30 s watch of the readiness flag that calls reinstall while
// the flag is down) and registers "stop routes-ready repair", which waits for the watch to end.
// Nothing without a reinstall action or with NoHijack.
void startRunRoutesReadyRepair(const base::Context& ctx, const Options& options,
                               const routesReinstall& reinstall,
                               std::shared_ptr<routeReadiness> routes, teardownLedger& ledger,
                               workerRegistry& workers);

}  // namespace trelm::supervisor::detail
