// The wait between reconcile rounds. It ends at whichever deadline passes first, the wall
// clock's or the monotonic one's, so a machine that slept through the interval (monotonic
// time stood still while wall time moved) runs its round at most one poll after waking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace trelm::guardian::reconcile {

// Holds at most one pending wake: wakes that arrive while a round runs collapse into one and
// end the next wait at once.
class WakeSignal {
 public:
  WakeSignal();
  void Wake();

  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool pending = false;
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct WaitOutcome {
  bool ok = false;     // false: the context ended
  bool woken = false;  // the wake signal ended the wait
  bool operator==(const WaitOutcome&) const = default;
};

// The two readings a wait compares: the wall clock, which may step or jump over a sleep, and
// a monotonic clock, which never steps (and may stand still while the machine sleeps).
struct WaitClocks {
  std::function<base::Clock::TimePoint()> wall;
  std::function<std::chrono::nanoseconds()> monotonic;
};

// The system's wall clock and steady clock.
WaitClocks SystemWaitClocks();

// Timers run on the context's clock; the wall clock is looked at again at least every poll.
WaitOutcome WaitReconcileIntervalWithClock(const base::Context& ctx, std::chrono::nanoseconds interval,
                                           WakeSignal& wake, const WaitClocks& clocks,
                                           std::chrono::nanoseconds poll);

// The system's wall clock, polled every 30 s.
WaitOutcome WaitReconcileInterval(const base::Context& ctx, std::chrono::nanoseconds interval, WakeSignal& wake);

}  // namespace trelm::guardian::reconcile
