// Cancellation with a cause, deadlines and children: every blocking call takes a Context.
// A Context is a cheap copyable handle to shared state; copies see the same cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace trelm::base {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
struct DoneSlot;
}  // namespace detail

// Keeps an OnDone callback registered; destroying it unregisters the callback and, when the
// callback is running on another thread at that moment, waits for it to return (so the
// callback never outlives what it captured). Destroying it inside its own callback is fine.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id,
                   std::shared_ptr<detail::DoneSlot> slot);
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Unregisters now; true when the callback had not run and never will.
  bool Release();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
  std::shared_ptr<detail::DoneSlot> slot_;
};

class Context {
 public:
  // Never ends; runs on the real clock.
  static Context Background();
  // Never ends; deadlines and waits of its descendants run on `clock`.
  static Context Background(Clock& clock);

  // True once cancelled or past its deadline (or its parent is).
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  std::optional<Error> Err() const;
  // The cause given to cancel (or of the deadline), else Err().
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::TimePoint> Deadline() const;
  Clock& clock() const;

  // Sleeps up to `duration` on the context's clock. True when the whole duration passed,
  // false as soon as the context is done (at once when it already is).
  bool Wait(std::chrono::nanoseconds duration) const;
  // Blocks until the context is done (forever for a background context).
  void WaitDone() const;
  // Runs fn once when the context ends, on the thread that ends it, or at once on this
  // thread when it already has; never for a context that cannot end.
  DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends its context. Copyable; calling it again, or after the context ended, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  // Cancels with ErrCanceled as both error and cause.
  void operator()() const;
  // Cancels with ErrCanceled as the error and `cause` as Cause().
  void operator()(Error cause) const;

 private:
  std::shared_ptr<detail::ContextState> state_;
};

// auto [ctx, cancel] = WithCancel(parent);
struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or the parent ends (taking the parent's error and
// cause). Call cancel when done with it so the parent forgets the child.
CancelableContext WithCancel(const Context& parent);
// Also ends with ErrDeadlineExceeded at `deadline` on the parent's clock; `cause`, when
// given, is the Cause() of that ending. A parent deadline that comes first wins.
CancelableContext WithDeadline(const Context& parent, Clock::TimePoint deadline,
                               std::optional<Error> cause = std::nullopt);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                              std::optional<Error> cause = std::nullopt);
// Follows the parent's cancellation but never its end: for cleanup that must run after the
// caller's context ended. Keeps the clock; has no deadline.
Context WithoutCancel(const Context& parent);
// Follows the parent's cancellation; its own deadlines and waits run on `clock`.
Context WithClock(const Context& parent, Clock& clock);

}  // namespace trelm::base
