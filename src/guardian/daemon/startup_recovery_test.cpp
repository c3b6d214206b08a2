/*
 * Checks the retry waits, the log lines and the retry loop as a whole. The first two tests drive
 * the wait function and the log directly, with no thread or clock. The last runs the loop twice:
 * inline with a pass that succeeds, then on a second thread against a manual clock that the test
 * moves forward until a retry has run.
 */
#include "guardian/daemon/startup_recovery.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(StartupRecoveryTest, RetriesWaitFrom100msDoublingToFiveSeconds) {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::nanoseconds wait = kStartupRecoveryFirstRetry;
  // Nine rounds cover the six doubled waits from 100 to 3200 ms and then 5 s three times, which
  // shows that the cap holds once reached.
  for (int i = 0; i < 9; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    wait = NextStartupRecoveryRetry(wait);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms,
                                                            5000ms, 5000ms}));
}

TEST(StartupRecoveryTest, OneLineForEachDistinctFailureAndOneForTheRecovery) {
  base::LogCapture log;
  StartupRecoveryLog recovery;
  recovery.Report(base::Fail(base::Error("core busy")));
  recovery.Report(base::Fail(base::Error("core busy")));
  recovery.Report(base::Fail(base::Error("dns failed")));
  recovery.Report(base::Fail(base::Error("dns failed")));
  recovery.Report(base::Ok());
  // The success before this one reset the count to zero, so a second success logs nothing.
  recovery.Report(base::Ok());
  // The second "core busy" is counted though not logged, so "dns failed" first appears as
  // attempt=3 and the recovery reports 4.
  EXPECT_THAT(log.Messages(),
              ElementsAre("guardian_startup_recovery_failed attempt=1 err=core busy (retried every few seconds; "
                          "the same error is not logged again)",
                          "guardian_startup_recovery_failed attempt=3 err=dns failed (retried every few seconds; "
                          "the same error is not logged again)",
                          "guardian_startup_recovery_recovered after_failures=4"));
}

TEST(StartupRecoveryTest, AFirstSuccessLogsNothingAndAStopEndsTheRetriesAtOnce) {
  base::LogCapture log;
  int first_runs = 0;
  // The retry callback fails the test if it is ever called, since a successful first pass must
  // skip the loop.
  RunStartupRecovery(
      base::Context::Background(), [&](const base::Context&) { ++first_runs; return base::Ok(); },
      [](const base::Context&) -> base::Status { ADD_FAILURE(); return base::Ok(); });
  EXPECT_EQ(first_runs, 1);
  EXPECT_TRUE(log.Messages().empty());

  base::ManualClock clock;
  auto [ctx, stop] = base::WithCancel(base::Context::Background(clock));
  // Atomic because the recovery thread increments it while this thread polls it.
  std::atomic<int> retries{0};
  std::jthread recovering([&, ctx = ctx] {
    RunStartupRecovery(
        ctx, [](const base::Context&) -> base::Status { return base::Fail(base::Error("no")); },
        [&](const base::Context& pass) -> base::Status {
          ++retries;
          EXPECT_TRUE(pass.Deadline().has_value()) << "each pass has its 60 s";
          return base::Fail(base::Error("no"));
        });
  });
  // Time moves in small steps until the first retry ran: not before 100 ms.
  std::chrono::milliseconds advanced{0};
  // The short real sleep lets the other thread notice each clock step. It may lag, so the
  // simulated time can pass 100 ms before the retry is seen, and only the lower bound is checked.
  for (int i = 0; i < 2000 && retries == 0; ++i) {
    clock.Advance(10ms);
    advanced += 10ms;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(retries, 1);
  EXPECT_GE(advanced, 100ms);
  // Stopping comes before the join because the loop's retries keep failing, so only the end of the
  // context lets the thread finish.
  stop();
  recovering.join();
  EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace trelm::guardian
