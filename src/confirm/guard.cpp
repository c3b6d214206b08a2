/*
 * Moves one provisional change between phases under a mutex and takes its restore action out
 * before running it, so an armed change is undone at most once. Rollback and Tick both end in
 * RevertLocked, which lets go of the mutex while the action runs and relies on the reverting phase
 * to keep other calls out. Nothing fires by itself: the clock is read when arming and when an
 * armed guard is ticked, so a caller has to keep ticking.
 */
#include "confirm/guard.h"

#include <exception>
#include <utility>

namespace trelm::confirm {

std::string_view StateName(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kArmed:
      return "armed";
    case State::kCommitted:
      return "committed";
    case State::kReverted:
      return "reverted";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer.
  return "idle";
}

std::string_view RevertCauseName(RevertCause cause) {
  switch (cause) {
    case RevertCause::kNone:
      return "";
    case RevertCause::kDeadman:
      return "deadman";
    case RevertCause::kRollback:
      return "rollback";
    case RevertCause::kApplyFailed:
      return "apply_failed";
  }
  return "";
}

namespace detail {

base::Status runContained(const std::function<base::Status()>& fn, std::string_view what) {
  try {
    // An empty fn is contained too: std::function throws std::bad_function_call, which derives
    // from std::exception.
    return fn();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{} panicked: {}", what, e.what()));
  } catch (...) {
    return base::Fail(base::Errorf("{} panicked", what));
  }
}

}  // namespace detail

Guard::Guard(std::chrono::nanoseconds window, base::Clock& clock)
    : window_(window), clock_(clock) {}

base::Status Guard::Arm(RestoreAction restore) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kArmed || phase_ == Phase::kReverting) {
    return base::Fail(ErrAlreadyArmed);
  }
  phase_ = Phase::kArmed;
  restore_ = std::move(restore);
  deadline_ = clock_.Now() + window_;
  return base::Ok();
}

base::Status Guard::Commit() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::kArmed) return base::Fail(ErrNotArmed);
  phase_ = Phase::kCommitted;
  // Releases whatever the action captured, since a committed change can no longer be undone here.
  restore_ = nullptr;
  return base::Ok();
}

base::Status Guard::Rollback(RevertCause cause) {
  std::unique_lock lock(mu_);
  if (phase_ != Phase::kArmed) return base::Fail(ErrNotArmed);
  return RevertLocked(lock, cause);
}

TickResult Guard::Tick() {
  std::unique_lock lock(mu_);
  // Strictly less, so a tick exactly on the deadline fires: armed at 0 s with a 240 s window, 240
  // < 240 is false.
  if (phase_ != Phase::kArmed || clock_.Now() < deadline_) return {};
  return {.fired = true, .status = RevertLocked(lock, RevertCause::kDeadman)};
}

State Guard::state() const {
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::kIdle:
      return State::kIdle;
    case Phase::kArmed:
    case Phase::kReverting:
      return State::kArmed;
    case Phase::kCommitted:
      return State::kCommitted;
    case Phase::kReverted:
      return State::kReverted;
  }
  return State::kIdle;
}

RevertCause Guard::revertCause() const {
  std::lock_guard lock(mu_);
  // cause_ keeps its old value after a new Arm, so the phase decides whether it still applies.
  return phase_ == Phase::kReverted ? cause_ : RevertCause::kNone;
}

base::Status Guard::RevertLocked(std::unique_lock<std::mutex>& lock, RevertCause cause) {
  phase_ = Phase::kReverting;
  RestoreAction restore = std::exchange(restore_, nullptr);
  // With mu_ still held, an action that called state() would deadlock, and other callers would
  // block until it ended.
  lock.unlock();
  base::Status status = base::Ok();
  if (restore) status = detail::runContained(restore, "the restore action");
  lock.lock();
  // Set whatever the status, so a failed restore does not keep the next change from being armed.
  phase_ = Phase::kReverted;
  cause_ = cause;
  return status;
}

}  // namespace trelm::confirm
