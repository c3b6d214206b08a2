/*
 * Blocks a caller until an interval has passed on either of two clocks, a wake comes in or the
 * context ends. Wakes, timers and the context's end reach the waiting thread through one shared
 * state: each takes its mutex, then notifies its condition variable. A timer that fires decides
 * nothing by itself, it only makes the loop read both clocks again and arm the next timer if time
 * is left.
 */
#include "guardian/reconcile/wait.h"

#include <algorithm>

#include "guardian/reconcile/decision.h"

namespace trelm::guardian::reconcile {

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::Wake() {
  {
    // pending changes under the mutex, so a waiter cannot test it, miss the change and then sleep
    // through the notify.
    std::lock_guard lock(state_->mu);
    state_->pending = true;
  }
  state_->changed.notify_all();
}

namespace {

// One armed timer of a wait; its callback may outlive the wait, so it holds the state.
struct TimerShot {
  std::shared_ptr<WakeSignal::State> state;
  std::shared_ptr<bool> fired;
  base::Timer timer;
};

// Each arming gets a flag of its own, so a late callback of an earlier timer cannot pass for the
// current one.
TimerShot Arm(base::Clock& clock, const std::shared_ptr<WakeSignal::State>& state, std::chrono::nanoseconds delay) {
  auto fired = std::make_shared<bool>(false);
  base::Timer timer = clock.AfterFunc(delay, [state, fired] {
    {
      std::lock_guard lock(state->mu);
      *fired = true;
    }
    state->changed.notify_all();
  });
  return {state, fired, timer};
}

}  // namespace

WaitOutcome WaitReconcileIntervalWithClock(const base::Context& ctx, std::chrono::nanoseconds interval,
                                           WakeSignal& wake, const WaitClocks& clocks,
                                           std::chrono::nanoseconds poll) {
  base::Clock& clock = ctx.clock();
  const std::shared_ptr<WakeSignal::State>& state = wake.state();
  const base::Clock::TimePoint wall_deadline = clocks.wall() + interval;
  const std::chrono::nanoseconds monotonic_deadline = clocks.monotonic() + interval;
  // The empty locked block waits until the waiter has either not yet tested ctx or is already
  // asleep; without it the notify could fall between the two and be lost.
  base::DoneRegistration on_done = ctx.OnDone([state] {
    { std::lock_guard lock(state->mu); }
    state->changed.notify_all();
  });
  TimerShot shot = Arm(clock, state, std::min(poll, interval));
  for (;;) {
    std::unique_lock lock(state->mu);
    state->changed.wait(lock, [&] { return ctx.Done() || state->pending || *shot.fired; });
    // The context's end goes before a wake, which then stays pending for the next wait.
    if (ctx.Done()) {
      shot.timer.Stop();
      return {false, false};
    }
    if (state->pending) {
      state->pending = false;
      shot.timer.Stop();
      return {true, true};
    }
    lock.unlock();
    // With a 70 s interval, a 30 s poll and both clocks running evenly, the timers take 30, 30 and
    // 10 s. If the wall clock jumps past its deadline, the next timer to fire ends the wait.
    const std::chrono::nanoseconds monotonic_left = monotonic_deadline - clocks.monotonic();
    if (monotonic_left <= std::chrono::nanoseconds::zero() || !(clocks.wall() < wall_deadline)) {
      return {true, false};
    }
    shot = Arm(clock, state, std::min(poll, monotonic_left));
  }
}

WaitClocks SystemWaitClocks() {
  return {.wall = [] { return std::chrono::system_clock::now(); },
          .monotonic = [] { return std::chrono::steady_clock::now().time_since_epoch(); }};
}

WaitOutcome WaitReconcileInterval(const base::Context& ctx, std::chrono::nanoseconds interval, WakeSignal& wake) {
  return WaitReconcileIntervalWithClock(ctx, interval, wake, SystemWaitClocks(), kReconcileWallClockPoll);
}

}  // namespace trelm::guardian::reconcile
