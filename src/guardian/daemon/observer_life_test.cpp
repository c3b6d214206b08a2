/*
 * Drives an ObserverLife with fake observers and checks when it starts, restarts and ends their
 * Run. The tests steer it through SyncDesired, BeginShutdown and the end of its root context, and
 * read the result from the observer's own counter and from Starts. Run goes on in another thread,
 * so a test polls with WaitFor for what must happen, and sleeps a short while before it checks
 * that nothing happened. The restart pauses are stepped through on a manual clock, so their
 * lengths can be checked to the millisecond.
 */
#include "guardian/daemon/observer_life.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

// Returns at once, as an observer that fails to open its routing socket does; or, when told
// to, watches until cancelled.
class CountingObserver : public NetworkObserver {
 public:
  void Run(const base::Context& ctx) override {
    // Counted before the wait, so a test that sees the count rise knows that the run has begun,
    // not that it has ended.
    ++runs;
    if (until_cancelled) ctx.WaitDone();
  }
  std::atomic<int> runs{0};
  std::atomic<bool> until_cancelled{false};
};

// Looks up to 400 times, 5 ms apart, so a condition that stays false fails after about 2 s, while
// a true one returns at once.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(ObserverLifeTest, TheRestartPauseDoublesFrom100msTo5s) {
  std::vector<std::chrono::milliseconds> pauses;
  std::chrono::nanoseconds pause = kObserverRestartFirst;
  // Five doublings lead from 100 ms to 3200 ms. The next would give 6400 ms, so the seventh value
  // is 5000 ms, and the last two show that the limit holds.
  for (int i = 0; i < 9; ++i) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    pause = NextObserverRestart(pause);
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                             5000ms, 5000ms, 5000ms}));
}

TEST(ObserverLifeTest, AnObserverThatReturnsAtOnceIsRestartedAfterAGrowingPause) {
  base::ManualClock clock;
  auto observer = std::make_shared<CountingObserver>();
  ObserverLife life(base::Context::Background(clock), observer);
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  ASSERT_TRUE(WaitFor([&] { return observer->runs == 1; }));
  const std::vector<std::chrono::milliseconds> pauses = {100ms, 200ms, 400ms, 800ms};
  int want = 1;
  for (const auto pause : pauses) {
    // The clock may be advanced only once the life is waiting on it; time advanced before the
    // pause began would not count towards it.
    ASSERT_TRUE(clock.WaitForPending(1));
    // Splits each pause in two to pin its end: for 200 ms the clock first moves 199 ms, where no
    // run may start, and then the last 1 ms.
    clock.Advance(pause - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(observer->runs, want) << "not before " << pause.count() << " ms";
    clock.Advance(1ms);
    ++want;
    ASSERT_TRUE(WaitFor([&] { return observer->runs == want; })) << pause.count();
  }
  // Turned off during a pause: no further run.
  ASSERT_TRUE(clock.WaitForPending(1));
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "off"));
  // Longer than the longest pause of 5 s, so a restart that was still pending would come due here.
  clock.Advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(observer->runs, want);
}

TEST(ObserverLifeTest, ItRunsExactlyWhileDesiredOnAndNeverAfterTheShutdownBegan) {
  auto observer = std::make_shared<CountingObserver>();
  observer->until_cancelled = true;
  ObserverLife life(base::Context::Background(), observer);
  // Only the exact text "on" starts the observer; the empty text, another word and another case
  // all count as off, and none of them is an error.
  for (const std::string desired : {"", "off", "yes", "ON"}) {
    ASSERT_TRUE(life.SyncDesired(base::Context::Background(), desired));
    EXPECT_EQ(life.Starts(), 0) << desired;
  }
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  ASSERT_TRUE(WaitFor([&] { return observer->runs == 1; }));
  EXPECT_EQ(life.Starts(), 1) << "one run at a time";
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "off")) << "waits for the run to end";
  EXPECT_TRUE(life.Wait(base::Context::Background()));
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  ASSERT_TRUE(WaitFor([&] { return observer->runs == 2; }));
  life.BeginShutdown();
  EXPECT_TRUE(life.Wait(base::Context::Background()));
  // After BeginShutdown an "on" is still answered with success but starts nothing, so both counts
  // stay at 2.
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(observer->runs, 2);
  EXPECT_EQ(life.Starts(), 2);
}

// Its stop takes a while: after the cancel it returns only once let go.
class SlowStoppingObserver : public NetworkObserver {
 public:
  void Run(const base::Context& ctx) override {
    ++runs;
    ctx.WaitDone();
    std::unique_lock lock(mu);
    // Raised under the mutex after the cancel has arrived, so Cancelled() == 1 tells the test that
    // the stop is in flight and the run has not yet returned.
    ++cancelled;
    cv.wait(lock, [&] { return let_go; });
  }
  void LetGo() {
    {
      std::lock_guard lock(mu);
      let_go = true;
    }
    cv.notify_all();
  }
  int Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  int cancelled = 0;
  bool let_go = false;
};

TEST(ObserverLifeTest, AnOnThatArrivesWhileAStopIsInFlightIsKept) {
  auto observer = std::make_shared<SlowStoppingObserver>();
  ObserverLife life(base::Context::Background(), observer);
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  ASSERT_TRUE(WaitFor([&] { return observer->runs == 1; }));
  // Starts as a failure, so the later check passes only if the thread really stored a success.
  base::Status stopped = base::Fail(base::Error("not yet"));
  // The "off" blocks until the run ends, and the run ends only through LetGo, so it needs a thread
  // of its own. The result is read after the join.
  std::thread stopping([&] { stopped = life.SyncDesired(base::Context::Background(), "off"); });
  // The stop has cancelled the run and waits for it; the "on" comes meanwhile.
  ASSERT_TRUE(WaitFor([&] { return observer->Cancelled() == 1; }));
  // Must return while the first run is still held; if it waited for that run, the test would not
  // reach LetGo.
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  observer->LetGo();
  stopping.join();
  EXPECT_TRUE(stopped) << "the stop sees the run it stopped end";
  EXPECT_TRUE(WaitFor([&] { return observer->runs == 2; })) << "the later \"on\" was lost";
  EXPECT_EQ(life.Starts(), 2);
  // let_go stays true, so the second run returns as soon as it is cancelled.
  life.BeginShutdown();
  EXPECT_TRUE(life.Wait(base::Context::Background()));
}

TEST(ObserverLifeTest, TheEndOfTheRootEndsTheRun) {
  auto [root, end] = base::WithCancel(base::Context::Background());
  auto observer = std::make_shared<CountingObserver>();
  observer->until_cancelled = true;
  // The life hangs on the cancellable root while SyncDesired gets a background context, so the run
  // can only have been ended by the root.
  ObserverLife life(root, observer);
  ASSERT_TRUE(life.SyncDesired(base::Context::Background(), "on"));
  ASSERT_TRUE(WaitFor([&] { return observer->runs == 1; }));
  end();
  EXPECT_TRUE(life.Wait(base::Context::Background()));
  EXPECT_EQ(observer->runs, 1);
}

}  // namespace
}  // namespace trelm::guardian
