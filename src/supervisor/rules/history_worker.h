// The "rule-history" worker: flushes the accumulator at once, on every interval and once
// more when the run ends; the teardown waits a little for that last flush.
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

// Flushes at once, on every tick of `interval` on the context's clock, and once more after
// the context ended; each failure is logged with the moment it happened in.
void runRuleHistoryLoop(const base::Context& ctx, base::Duration interval,
                        const std::function<base::Status()>& flush);

// Starts the worker "rule-history" on a child of `run_ctx` and registers the teardown step
// "wait for rule history flush": it ends the worker's context and waits at most
// `final_wait` (real time) for the final flush.
void startRuleHistoryWorker(const base::Context& run_ctx, base::Duration interval,
                            std::shared_ptr<ruleHistoryAccumulator> accumulator,
                            detail::teardownLedger& ledger, detail::workerRegistry& workers,
                            base::Duration final_wait = kRuleHistoryFinalWait);

}  // namespace trelm::supervisor
