/*
 * Checks the retry driver on a manual clock, so waits of many seconds take almost no real time.
 * The driver runs on its own thread while the test moves the clock or cancels the context. Results
 * are read only after the thread has been joined.
 */
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guardian/manager/startup_recovery_passes.h"
#include "base/thread.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

TEST(StartupRecoveryPasses, RetriesAfterWaitsDoublingToFiveSecondsEachPassWithSixtySeconds) {
  base::ManualClock clock;
  const auto start = clock.Now();
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pass_starts;
  std::vector<std::chrono::nanoseconds> budgets;
  std::optional<base::Context> last_pass;
  int retries = 0;
  auto pass = [&](std::string_view kind) {
    return [&, kind](const base::Context& ctx) -> base::Status {
      std::lock_guard lock(mu);
      pass_starts.push_back(clock.Now() - start);
      budgets.push_back(*ctx.Deadline() - clock.Now());
      last_pass = ctx;
      // The first pass and retries 1 to 7 fail and retry 8 succeeds, which makes nine passes and
      // eight failures. The text changes at retry 4, the fifth failure.
      if (kind == "retry" && ++retries == 8) return base::Ok();
      return base::Fail(base::Error(retries < 4 ? "no route to server" : "barrier install failed"));
    };
  };
  // The driver waits between passes once the last pass's context has been let go.
  auto waiting_after = [&](std::size_t passes) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lock(mu);
        // A finished context shows that the pass has returned, so the one pending timer is the
        // wait between passes and not the pass's own limit. Advancing the clock earlier could miss
        // that wait.
        if (pass_starts.size() == passes && last_pass->Done() && clock.Pending() == 1) return true;
      }
      std::this_thread::sleep_for(100us);
    }
    return false;
  };
  testing::CapturedLog log;
  base::Status result;
  base::Thread driver([&] {
    result = RunStartupRecoveryPasses(base::Context::Background(clock), pass("first"), pass("retry"));
  });
  using std::chrono::milliseconds;
  const milliseconds waits[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_TRUE(waiting_after(i + 1)) << i;
    clock.Advance(waits[i]);
  }
  driver.Join();
  ASSERT_TRUE(result);
  // Running sums of the waits: 100, then 100 + 200 = 300, then 300 + 400 = 700, up to 11300 + 5000
  // = 16300.
  const std::vector<std::chrono::nanoseconds> want_starts = {0ms,    100ms,  300ms,   700ms,  1500ms,
                                                             3100ms, 6300ms, 11300ms, 16300ms};
  EXPECT_EQ(pass_starts, want_starts);
  for (auto budget : budgets) EXPECT_EQ(budget, 60s);
  const std::string text = log.Text();
  EXPECT_NE(text.find("guardian_startup_recovery_failed attempt=1 err=no route to server (retried every few "
                      "seconds; the same error is not logged again)"),
            std::string::npos);
  EXPECT_NE(text.find("guardian_startup_recovery_failed attempt=5 err=barrier install failed"), std::string::npos);
  // The second failure has the same text as the first and must leave no line.
  EXPECT_EQ(text.find("attempt=2"), std::string::npos);
  EXPECT_NE(text.find("guardian_startup_recovery_recovered after_failures=8"), std::string::npos);
}

TEST(StartupRecoveryPasses, TheDaemonsStopEndsTheRetries) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  int passes = 0;
  auto failing = [&](const base::Context&) -> base::Status {
    ++passes;
    return base::Fail(base::Error("down"));
  };
  base::Status result;
  base::Thread driver([&] { result = RunStartupRecoveryPasses(ctx, failing, failing); });
  // Nothing advances the clock, so the retry wait cannot run out by itself. The cancel ends it,
  // and the pass count stays at 1.
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  driver.Join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  EXPECT_EQ(passes, 1);
}

}  // namespace
}  // namespace trelm::guardian
