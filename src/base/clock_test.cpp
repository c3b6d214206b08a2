/*
 * Checks timers, clocks and tickers, mostly on a ManualClock, so that hours pass without sleeping.
 * Where a thread blocks in Wait, a short real wait shows that it is still blocked, or a cancel or
 * stop must release it whether it came before or after the wait began. The cases that wait on the
 * real clock use millisecond delays, with a limit of ten seconds so that a failure does not hang.
 */
#include "base/clock.h"

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace trelm::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInOrderAtTheirTimes) {
  ManualClock clock;
  auto start = clock.Now();
  std::vector<std::pair<int, std::chrono::nanoseconds>> fired;
  // id is copied into the returned callback because the parameter is gone by the time the timer
  // fires.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.Since(start)); }; };
  clock.AfterFunc(3s, record(3));
  clock.AfterFunc(1s, record(1));
  clock.AfterFunc(2s, record(2));
  clock.AfterFunc(2s, record(22));  // same due time: creation order
  Timer stopped = clock.AfterFunc(1500ms, record(99));
  clock.AfterFunc(10s, record(10));
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  clock.Advance(5s);
  std::vector<std::pair<int, std::chrono::nanoseconds>> want{{1, 1s}, {2, 2s}, {22, 2s}, {3, 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Since(start), 5s);
  // The 10 s timer is left: four fired, and the stopped one was taken out of the queue.
  EXPECT_EQ(clock.Pending(), 1u);
}

TEST(ManualClock, TimersAddedByCallbacksFireInTheSameAdvance) {
  ManualClock clock;
  int chained = 0;
  std::function<void()> again = [&] {
    // Each new delay counts from the callback's own due time, so the runs fall at 1 s, 2 s and 3
    // s, and the third adds no timer.
    if (++chained < 3) clock.AfterFunc(1s, again);
  };
  clock.AfterFunc(1s, again);
  clock.Advance(10s);
  EXPECT_EQ(chained, 3);
}

TEST(ManualClock, SetBackwardFiresNothing) {
  ManualClock clock;
  auto start = clock.Now();
  bool fired = false;
  Timer timer = clock.AfterFunc(1s, [&] { fired = true; });
  clock.Set(start - 1h);
  EXPECT_FALSE(fired);
  EXPECT_EQ(clock.Now(), start - 1h);
  // The due time did not move with the clock, so this covers one hour and one second to reach it.
  clock.Set(start + 1s);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(timer.Stop());
}

TEST(ManualClock, TheMonotonicTimeFollowsAdvanceButNotAWallClockJump) {
  ManualClock clock;
  const auto wall = clock.Now();
  const auto steady = clock.SteadyNow();
  bool fired = false;
  clock.AfterFunc(1s, [&] { fired = true; });
  clock.JumpWallClock(wall + 1h);
  EXPECT_EQ(clock.Now(), wall + 1h);
  EXPECT_EQ(clock.SteadyNow(), steady);
  EXPECT_FALSE(fired);
  clock.JumpWallClock(wall - 1h);
  EXPECT_EQ(clock.SteadyNow(), steady);
  // The wall clock goes from one hour behind to 30 min ahead, passing the timer's due time at 1 s;
  // the monotonic time gains the full 90 min.
  clock.Advance(90min);
  EXPECT_EQ(clock.Now(), wall + 30min);
  EXPECT_EQ(clock.SteadyNow(), steady + 90min);
  EXPECT_TRUE(fired);
}

TEST(ManualClock, WaitForPendingTimesOut) {
  ManualClock clock;
  EXPECT_FALSE(clock.WaitForPending(1, 1ms));
}

TEST(Ticker, TicksOnManualClockAndDropsUnreadTicks) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  Ticker ticker(clock, 10s);
  clock.Advance(30s);  // three ticks, one kept
  EXPECT_TRUE(ticker.Wait(ctx));
  auto next = std::async(std::launch::async, [&] { return ticker.Wait(ctx); });
  EXPECT_EQ(next.wait_for(10ms), std::future_status::timeout);
  clock.Advance(10s);
  EXPECT_TRUE(next.get());
}

TEST(Ticker, WaitEndsWithContextOrStop) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Ticker ticker(clock, 1s);
  auto waiting = std::async(std::launch::async, [&] { return ticker.Wait(ctx); });
  cancel();
  EXPECT_FALSE(waiting.get());

  Ticker stopped(clock, 1s);
  // This background context cannot end, so only Stop can release the wait.
  auto stopped_wait = std::async(std::launch::async, [&] { return stopped.Wait(Context::Background()); });
  stopped.Stop();
  EXPECT_FALSE(stopped_wait.get());
  clock.Advance(5s);
  EXPECT_FALSE(stopped.Wait(Context::Background()));
}

TEST(Ticker, ResetChangesThePeriod) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  Ticker ticker(clock, 10s);
  ticker.Reset(1h);
  // The first period would have ticked here; the one pending timer is the new one, due at 1 h.
  clock.Advance(10s);
  EXPECT_EQ(clock.Pending(), 1u);
  auto waiting = std::async(std::launch::async, [&] { return ticker.Wait(ctx); });
  EXPECT_EQ(waiting.wait_for(10ms), std::future_status::timeout);
  clock.Advance(1h);
  EXPECT_TRUE(waiting.get());
}

TEST(RealClock, AfterFuncFiresAndStopCancels) {
  std::promise<void> fired;
  // The handle is dropped at once, which leaves the timer running.
  RealClock().AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  bool late = false;
  Timer timer = RealClock().AfterFunc(1h, [&] { late = true; });
  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(late);
}

TEST(RealClock, TickerTicks) {
  Ticker ticker(RealClock(), 1ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(ticker.Wait(ctx));
  EXPECT_TRUE(ticker.Wait(ctx));
}

}  // namespace
}  // namespace trelm::base
