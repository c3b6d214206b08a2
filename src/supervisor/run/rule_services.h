// The rule services of a running Core: the router rebuilt from the configuration file as it
// is now, the reload that swaps it into the dialer, and the rule history of the run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "route/router.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/rules/history_accumulator.h"
#include "supervisor/run/data_plane.h"

namespace trelm::supervisor::detail {

struct runRuleServices {
  // A new router, or why none could be built (the current one stays).
  std::function<base::Result<route::Router>()> rebuild;
  // Rebuilds and, on success, replaces the dialer's router in one step.
  std::function<base::Status()> reload;
  // Flushed by the "rule-history" worker; its snapshot is what the control socket shows.
  std::shared_ptr<ruleHistoryAccumulator> history;
};

// The configuration file at options.ConfigPath read and parsed again with the fleet's shared
// rules beside it (the running configuration when there is no path), and the China lists of
// the running configuration's data directory, in global mode when `global`.
base::Result<route::Router> rebuildRouter(const config::Config& running, bool global,
                                          const Options& options);

// Also starts the rule history ("rule-history.json" in the data directory, worker
// "rule-history", step "wait for rule history flush"), counting the plane's counters.
// `running` and `options` must outlive the services.
runRuleServices startRunRuleServices(const base::Context& run_ctx, const config::Config& running,
                                     bool global, const Options& options,
                                     const runDataPlane& plane, teardownLedger& ledger,
                                     workerRegistry& workers);

}  // namespace trelm::supervisor::detail
