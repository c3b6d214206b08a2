// Injectable time: the real clock for the product, a manual clock for tests, and the
// timers and tickers both drive. Code that waits takes its time from a Context's clock, so a
// test of a long deadline advances a ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace trelm::base {

class Context;

namespace detail {
// What a Timer handle controls; each clock has its own implementation.
class TimerControl {
 public:
  virtual ~TimerControl() = default;
  // True when the call stopped the timer before its callback started.
  virtual bool Stop() = 0;
};
struct TickerState;
}  // namespace detail

// A one-shot timer made by Clock::AfterFunc. Dropping the handle does not stop it.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerControl> control) : control_(std::move(control)) {}
  // Cancels the callback; true when it had not started yet, false when it already ran,
  // is running, or was stopped before.
  bool Stop();

 private:
  std::shared_ptr<detail::TimerControl> control_;
};

class Clock {
 public:
  // Nanoseconds wherever the system clock counts coarser (microseconds on macOS), so
  // durations in nanoseconds add to a TimePoint on every platform.
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Monotonic time, for lives and lock-outs that a change of the system time must not
  // lengthen or cut short; meaningful only as differences.
  virtual SteadyTime SteadyNow() const = 0;
  // Runs fn once, `delay` after now. Callbacks run one at a time on the real clock's timer
  // thread, or inside Advance/Set of a manual clock (inside this call when delay <= 0):
  // they must be short and must not block.
  virtual Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;

  std::chrono::nanoseconds Since(TimePoint t) const { return Now() - t; }
  std::chrono::nanoseconds Until(TimePoint t) const { return t - Now(); }
};

// The process-wide real clock (system time; timers are scheduled on the monotonic clock).
Clock& RealClock();

// A periodic tick on a clock. Ticks are not queued: like a one-slot channel, a tick that
// arrives while one is still unread is dropped.
class Ticker {
 public:
  // period must be above zero.
  Ticker(Clock& clock, std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick (true), or until ctx ends or the ticker is stopped (false).
  bool Wait(const Context& ctx);
  // Restarts the ticker with a new period, counted from now; an unread tick is dropped.
  void Reset(std::chrono::nanoseconds period);
  // No tick arrives after Stop returns; a blocked Wait returns false.
  void Stop();

 private:
  std::shared_ptr<detail::TickerState> state_;
};

// A clock that moves only when told: for tests. Timers fire inside Advance/Set, in the order
// of their due times (ties in creation order), with Now() equal to each timer's due time
// while its callback runs. Advance and Set move the monotonic time with the wall time (Set
// backward leaves it); JumpWallClock moves the wall time alone, as a change of the system
// time does.
class ManualClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless given a start time.
  ManualClock();
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;

  TimePoint Now() const override;
  SteadyTime SteadyNow() const override;
  Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that becomes due on the way, including
  // timers that those callbacks add within the window.
  void Advance(std::chrono::nanoseconds d);
  // Moves to t (forward: fires due timers as Advance does; backward: fires nothing).
  void Set(TimePoint t);
  // Sets the wall time to t and nothing else: no timer fires, the monotonic time stays.
  void JumpWallClock(TimePoint t);

  // Timers waiting to fire (every Context::Wait, deadline and ticker holds one).
  std::size_t Pending() const;
  // When the first pending timer is due; none without one. Tells a test which of several
  // timers the code under test holds now.
  std::optional<TimePoint> NextDue() const;
  // Blocks (in real time, at most `timeout`) until at least n timers are pending; true when
  // they are. Lets a test advance only once the code under test is waiting.
  bool WaitForPending(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trelm::base
