// The "rule-history" job: flushes the accumulator at once, on every interval and once more
// when the run ends; the teardown waits a little for that last flush.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/rules/history_accumulator.h"

namespace trelm::supervisor {

inline constexpr base::Duration kRuleHistoryInterval = std::chrono::seconds(300);
// Inside the teardown step's 3 s budget: losing a slice of statistics beats a hung stop.
inline constexpr base::Duration kRuleHistoryFinalWait = std::chrono::seconds(2);

// Starts the periodic job "rule-history" on a child of `run_ctx`: it flushes at once and on
// every tick of `interval` on the context's clock, each failure logged with the moment it
// happened in. Registers the teardown step "wait for rule history flush": it ends the job's
// context, flushes once more after the job's last run (not after a crashed one), and waits at
// most `final_wait` (real time) for that flush.
void startRuleHistoryJob(const base::Context& run_ctx, base::Duration interval,
                         std::function<base::Status()> flush, detail::teardownLedger& ledger,
                         detail::workerRegistry& workers,
                         base::Duration final_wait = kRuleHistoryFinalWait);

// The job over the accumulator's flush.
void startRuleHistoryWorker(const base::Context& run_ctx, base::Duration interval,
                            std::shared_ptr<ruleHistoryAccumulator> accumulator,
                            detail::teardownLedger& ledger, detail::workerRegistry& workers,
                            base::Duration final_wait = kRuleHistoryFinalWait);

}  // namespace trelm::supervisor
