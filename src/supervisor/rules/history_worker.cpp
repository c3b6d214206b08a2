#include "supervisor/rules/history_worker.h"

#include <future>
#include <utility>

#include "base/clock.h"
#include "base/defer.h"
#include "base/log.h"

namespace trelm::supervisor {

void runRuleHistoryLoop(const base::Context& ctx, base::Duration interval,
                        const std::function<base::Status()>& flush) {
  if (auto first = flush(); !first) {
    base::Log("the first rule-history write failed: {}", first.error());
  }
  base::Ticker ticker(ctx.clock(), interval);
  while (ticker.Wait(ctx)) {
    if (auto flushed = flush(); !flushed) {
      base::Log("could not write the rule history: {}", flushed.error());
    }
  }
  if (auto last = flush(); !last) {
    base::Log("could not write the rule history before exiting: {}", last.error());
  }
}

void startRuleHistoryWorker(const base::Context& run_ctx, base::Duration interval,
                            std::shared_ptr<ruleHistoryAccumulator> accumulator,
                            detail::teardownLedger& ledger, detail::workerRegistry& workers,
                            base::Duration final_wait) {
  auto [ctx, cancel] = base::WithCancel(run_ctx);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> flushed = done->get_future().share();
  workers.start(ctx, "rule-history",
                [interval, accumulator = std::move(accumulator), done](const base::Context& c) {
                  // Raised however the loop ends, a crash included, so the stop never waits
                  // for a flush that cannot come.
                  base::Defer raise([&done] { done->set_value(); });
                  runRuleHistoryLoop(c, interval, [&accumulator] { return accumulator->flush(); });
                });
  ledger.push("wait for rule history flush", [cancel, flushed, final_wait] {
    cancel();
    if (flushed.wait_for(final_wait) == std::future_status::ready) return;
    base::Log("waiting for the final rule-history flush timed out after {}; the shutdown "
              "continues — losing a slice of statistics beats letting the shutdown hang",
              base::FormatDuration(final_wait));
  });
}

}  // namespace trelm::supervisor
