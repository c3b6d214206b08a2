#include "supervisor/rules/history_worker.h"

#include <atomic>
#include <future>
#include <utility>

#include "base/defer.h"
#include "base/log.h"

namespace trelm::supervisor {

void startRuleHistoryJob(const base::Context& run_ctx, base::Duration interval,
                         std::function<base::Status()> flush, detail::teardownLedger& ledger,
                         detail::workerRegistry& workers, base::Duration final_wait) {
  auto [ctx, cancel] = base::WithCancel(run_ctx);
  // False from a run's start until it returned: a run that crashed leaves it false.
  auto finished = std::make_shared<std::atomic<bool>>(true);
  const detail::periodicJob job = workers.nowAndEvery(
      ctx, "rule-history", interval,
      [flush, finished, first = true](const base::Context&) mutable {
        finished->store(false);
        if (auto flushed = flush(); !flushed) {
          if (first) {
            base::Log("the first rule-history write failed: {}", flushed.error());
          } else {
            base::Log("could not write the rule history: {}", flushed.error());
          }
        }
        first = false;
        finished->store(true);
      });
  ledger.push("wait for rule history flush", [cancel, job, flush, finished, final_wait,
                                              &workers] {
    cancel();
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> flushed = done->get_future().share();
    // The last flush follows the job's last run, on a worker of its own so that a crash in it
    // is contained as one in the job is; after a crash of the job there is none.
    workers.start(base::Context::Background(), "rule-history",
                  [job, flush, finished, done](const base::Context&) {
                    // Raised however the flush ends, a crash included, so the stop never
                    // waits for a flush that cannot come.
                    base::Defer raise([&done] { done->set_value(); });
                    job.stop();
                    if (!finished->load()) return;
                    if (auto last = flush(); !last) {
                      base::Log("could not write the rule history before exiting: {}",
                                last.error());
                    }
                  });
    if (flushed.wait_for(final_wait) == std::future_status::ready) return;
    base::Log("waiting for the final rule-history flush timed out after {}; the shutdown "
              "continues — losing a slice of statistics beats letting the shutdown hang",
              base::FormatDuration(final_wait));
  });
}

void startRuleHistoryWorker(const base::Context& run_ctx, base::Duration interval,
                            std::shared_ptr<ruleHistoryAccumulator> accumulator,
                            detail::teardownLedger& ledger, detail::workerRegistry& workers,
                            base::Duration final_wait) {
  startRuleHistoryJob(
      run_ctx, interval, [accumulator = std::move(accumulator)] { return accumulator->flush(); },
      ledger, workers, final_wait);
}

}  // namespace trelm::supervisor
