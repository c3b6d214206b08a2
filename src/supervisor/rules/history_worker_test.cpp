/*
 * Runs the rule-history job and its teardown step on real worker threads and checks what was
 * flushed and logged. The first test pins the schedule with a recording flush on a manual clock;
 * the others use a real accumulator whose rules callback returns, throws or blocks. Each test
 * starts the job, then unwinds the ledger to ask for the last flush.
 */
#include "supervisor/rules/history_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/file.h"
#include "base/log.h"
#include "base/clock.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

// A flush that records when it ran and fails every time.
class FlushRecorder {
 public:
  explicit FlushRecorder(base::Clock& clock) : clock_(clock) {}
  base::Status operator()() {
    std::lock_guard lock(mu_);
    times_.push_back(clock_.Now());
    cv_.notify_all();
    return base::Fail(base::Error("disk full"));
  }
  // Flushes made before the call count too; false means that fewer than n had come after ten
  // seconds of real time.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return times_.size() >= n; });
  }
  std::vector<base::TimePoint> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::TimePoint> times_;
};

TEST(RuleHistoryJob, FlushesAtOnceEveryIntervalAndAtTheEndLoggingEachFailure) {
  base::ManualClock clock;
  const base::TimePoint start = clock.Now();
  FlushRecorder recorder(clock);
  base::LogCapture log;
  detail::teardownLedger ledger;
  detail::workerRegistry workers;
  startRuleHistoryJob(base::Context::Background(clock), kRuleHistoryInterval,
                      [&] { return recorder(); }, ledger, workers, 10s);
  ASSERT_TRUE(recorder.WaitFor(1));
  // One second short of the 300 s interval: a flush set off here would add an extra time to the
  // list checked below.
  clock.Advance(299s);
  clock.Advance(1s);
  ASSERT_TRUE(recorder.WaitFor(2));
  ledger.unwind();
  // The clock stands still after the second advance, so the last flush carries the same time as
  // the tick before it.
  EXPECT_EQ(recorder.Times(), (std::vector{start, start + 300s, start + 300s}));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "the first rule-history write failed: disk full",
                                "could not write the rule history: disk full",
                                "could not write the rule history before exiting: disk full"}));
}

// Members are destroyed from the last up, so the registry goes first, while the counters and the
// directory still exist.
struct WorkerRig {
  base::TempDir dir;
  std::shared_ptr<stats::Counters> counters = std::make_shared<stats::Counters>();
  detail::teardownLedger ledger;
  detail::workerRegistry workers;

  std::shared_ptr<ruleHistoryAccumulator> Accumulator(CurrentRulesFunc rules) {
    return std::make_shared<ruleHistoryAccumulator>(dir.Join("rule-history.json"), counters,
                                                    "v0.5.21", std::move(rules),
                                                    base::RealClock(), base::RealClock().Now());
  }
};

TEST(RuleHistoryWorker, TeardownStepWaitsForTheFinalFlush) {
  WorkerRig rig;
  auto history = rig.Accumulator([] { return std::set<std::string>{"a.com"}; });
  startRuleHistoryWorker(base::Context::Background(), kRuleHistoryInterval, history, rig.ledger,
                         rig.workers, 10s);
  EXPECT_EQ(rig.ledger.stepNames(), (std::vector<std::string>{"wait for rule history flush"}));
  rig.counters->RuleAttempt("user_proxy", "a.com");  // counted by the first or the last flush
  const auto outcomes = rig.ledger.unwind();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].TimedOut);
  // One attempt makes one decision whichever flush saw it; a last flush that added the same growth
  // again would make it two.
  EXPECT_EQ(loadRuleHistory(history->path()).value().Decisions, 1);
}

TEST(RuleHistoryWorker, CrashedWorkerDoesNotHoldUpTheStop) {
  std::atomic<bool> threw = false;
  WorkerRig rig;
  // When the throw leaves the job's flush, the finished flag stays false and the teardown worker
  // skips its own flush; when it leaves the last flush, the deferred call still sets the promise.
  auto history = rig.Accumulator([&threw]() -> std::set<std::string> {
    threw = true;
    throw std::runtime_error("rules unreadable");
  });
  base::LogCapture log;
  startRuleHistoryWorker(base::Context::Background(), kRuleHistoryInterval, history, rig.ledger,
                         rig.workers, 10s);
  const auto started = std::chrono::steady_clock::now();
  rig.ledger.unwind();
  // Five seconds is half the final wait given above, so passing means the stop did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the crash raised the done signal";
  EXPECT_TRUE(threw);
}

TEST(RuleHistoryWorker, GivesUpWaitingForAStuckFinalFlush) {
  // Declared before the rig: the worker still uses them until the registry joins it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  WorkerRig rig;
  auto history = rig.Accumulator([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return std::set<std::string>{};
  });
  base::LogCapture log;
  startRuleHistoryWorker(base::Context::Background(), kRuleHistoryInterval, history, rig.ledger,
                         rig.workers, 50ms);
  rig.ledger.unwind();
  {
    // The flag has to be set before the rig goes out of scope: the registry joins its workers, and
    // one still blocked in the callback would hang the test.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "waiting for the final rule-history flush timed out after 50ms; "
                                "the shutdown continues — losing a slice of statistics beats "
                                "letting the shutdown hang"}));
}

}  // namespace
}  // namespace trelm::supervisor
