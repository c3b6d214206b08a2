/*
 * Checks a Context's cancellation, causes, deadlines, waits and callbacks through its public
 * calls. Timing tests run on a ManualClock that moves only when advanced, so an hour's wait needs
 * no real time. Tests that wait on another thread first call WaitForPending, which holds them
 * until the waiter's timer is registered. Only then do they advance the clock or cancel.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

using namespace std::chrono_literals;

// Differs from ErrCanceled and ErrDeadlineExceeded, so a test can tell the cause a context carries
// from the error it ended with.
inline const Sentinel ErrShutdown{"shutdown requested"};

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Cause());
  EXPECT_FALSE(ctx.Deadline());
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(&ctx.clock(), &RealClock());
}

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  // The tree is parent over child and sibling, and child over grandchild. Cancelling child in the
  // middle shows both directions: grandchild ends with it, while parent and sibling go on.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
}

TEST(Context, CauseIsKeptAndInherited) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A given cause leaves Err() at ErrCanceled and changes only Cause(). Is finds ErrShutdown
  // through the Wrap, whose text goes in front: "signal terminated: shutdown requested".
  cancel(Wrap(Error(ErrShutdown), "signal terminated"));
  // The first cancel fixes error and cause for good, so the checks below must still see the
  // shutdown.
  cancel(Error("second cancel is ignored"));

  for (const Context& ctx : {parent, child}) {
    ASSERT_TRUE(ctx.Err());
    EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
    ASSERT_TRUE(ctx.Cause());
    EXPECT_TRUE(Is(*ctx.Cause(), ErrShutdown));
    EXPECT_EQ(ctx.Cause()->message(), "signal terminated: shutdown requested");
  }
  // A child made from a parent that has already ended starts out ended, with the parent's cause.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(*late.Cause(), ErrShutdown));
}

TEST(Context, CauseWithoutGivenCauseIsTheError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(*ctx.Cause(), ErrCanceled));
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  Context root = Context::Background(clock);
  auto start = clock.Now();
  auto [ctx, cancel] = WithTimeout(root, 240s);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), start + 240s);
  // The child was given no deadline of its own and reports the one it inherits from ctx.
  EXPECT_EQ(*child.Deadline(), start + 240s);

  clock.Advance(239s);
  EXPECT_FALSE(ctx.Done());
  // 239s + 1s lands exactly on the 240s deadline, which already counts as past.
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The deadline's timer is gone from the clock once it has fired.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, DeadlineCases) {
  ManualClock clock;
  Context root = Context::Background(clock);
  // Taken once, before any block advances the clock. The second block may still compute from it
  // because the first leaves the time unchanged; after that the clock stands at now + 10s.
  auto now = clock.Now();
  {
    SCOPED_TRACE("a deadline already past ends at once");
    auto [ctx, cancel] = WithDeadline(root, now - 1s);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  }
  {
    SCOPED_TRACE("the parent's earlier deadline wins");
    auto [parent, cancel_parent] = WithTimeout(root, 10s);
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    EXPECT_EQ(*child.Deadline(), now + 10s);
    clock.Advance(10s);
    EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  }
  {
    SCOPED_TRACE("a deadline's own cause");
    auto [ctx, cancel] = WithTimeout(root, 5s, Error(ErrShutdown));
    clock.Advance(5s);
    EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
    EXPECT_TRUE(Is(*ctx.Cause(), ErrShutdown));
  }
  {
    SCOPED_TRACE("cancelling before the deadline stops its timer");
    auto [ctx, cancel] = WithTimeout(root, 5s);
    // Exactly one timer also shows that the blocks above left none behind, not even for the 1h
    // child whose parent ended first.
    EXPECT_EQ(clock.Pending(), 1u);
    cancel();
    EXPECT_EQ(clock.Pending(), 0u);
    EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  }
}

TEST(Context, WaitRunsOnTheContextClock) {
  ManualClock clock;
  Context ctx = Context::Background(clock);
  auto waited = std::async(std::launch::async, [&] { return ctx.Wait(30s); });
  // Without this, the clock could advance before Wait has read it. The 30s would then count from a
  // later start, and get() below would never return.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(29s);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(waited.get());
}

TEST(Context, WaitReturnsEarlyWhenCancelled) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto waited = std::async(std::launch::async, [&] { return ctx.Wait(1h); });
  // Makes sure the waiter is really asleep, so that cancel has to wake it. Otherwise Wait might
  // find the context already ended and return at once.
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(clock.Pending(), 0u);
  // Nobody advances the clock any more, so this returns only because an ended context doesn't wait
  // at all.
  EXPECT_FALSE(ctx.Wait(1h));
}

TEST(Context, WaitEndsAtTheDeadline) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 10s);
  auto waited = std::async(std::launch::async, [&] { return ctx.Wait(1h); });
  ASSERT_TRUE(clock.WaitForPending(2));  // the deadline and the wait
  // Reaches the 10s deadline but not the end of the 1h wait, so Wait reports false.
  clock.Advance(10s);
  EXPECT_FALSE(waited.get());
}

TEST(Context, WaitOnTheRealClock) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Context::Background().Wait(5ms));
  // Only the lower bound is checked, since a busy machine may wake the thread much later than
  // asked.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5ms);
}

TEST(Context, WaitDoneWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [ctx = ctx] { ctx.WaitDone(); });
  // May run before or after the other thread enters WaitDone; it has to return in both orders.
  cancel();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  int dropped_runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    auto dropped = ctx.OnDone([&] { ++dropped_runs; });
  }
  auto released = ctx.OnDone([&] { ++dropped_runs; });
  // True because the callback hadn't run yet. The same call on reg, after the cancel, gives false.
  EXPECT_TRUE(released.Release());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_FALSE(reg.Release());

  int late_runs = 0;
  // The context has already ended, so the callback runs inside OnDone on this thread and the count
  // can be read right away.
  auto late = ctx.OnDone([&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1);
}

TEST(Context, OnDoneCallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<DoneRegistration> reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    // Destroys the registration while its own callback runs. If the destructor waited for the
    // callback here, the thread would wait for itself forever.
    reg.reset();
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reg);
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  // Release must be called while the callback is running; called earlier, it would just unregister
  // it and have nothing to wait for.
  entered.get_future().wait();
  auto unregistered = std::async(std::launch::async, [&] { reg.Release(); });
  EXPECT_EQ(unregistered.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  unregistered.get();
  // The callback sets this as its last step, so seeing it after Release returned proves that
  // Release waited for the end.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, WithoutCancelAndWithClock) {
  ManualClock clock;
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  Context manual = WithClock(parent, clock);
  EXPECT_EQ(&manual.clock(), &clock);
  // Its clock is never advanced, so the 1s timeout can't fire and only the parent's cancel, passed
  // on through manual, can end it.
  auto [timed, cancel_timed] = WithTimeout(manual, 1s);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(manual.Done());
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(Is(*timed.Err(), ErrCanceled));
}

TEST(Context, ConcurrentChildrenAndCancel) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, parent = parent] {
      for (int j = 0; j < 200; ++j) {
        auto [child, cancel_child] = WithCancel(parent);
        auto reg = child.OnDone([] {});
        // Half of each thread's 200 children are cancelled and the other 100 just dropped, so both
        // ways of leaving the parent race with its cancel.
        if (j % 2 == 0) cancel_child();
      }
      auto [last, cancel_last] = WithCancel(parent);
      // Returns only if the parent's cancel reaches this child, whether it was made before, during
      // or after that cancel. A missed child would hang the join below.
      last.WaitDone();
      ++ended;
    });
  }
  cancel();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ended, 8);
}

}  // namespace
}  // namespace trelm::base
