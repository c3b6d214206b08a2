// The dead-man guard: holds one provisional change and the action that undoes it. The change
// must be committed before its deadline, or a tick at or after the deadline undoes it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace trelm::confirm {

inline const base::Sentinel ErrAlreadyArmed{"guard 已 armed,先 Commit 或 Rollback"};
inline const base::Sentinel ErrNotArmed{"guard 未处于 armed 状态"};

enum class State : int { kIdle = 0, kArmed = 1, kCommitted = 2, kReverted = 3 };

// "idle", "armed", "committed" or "reverted".
std::string_view StateName(State state);

// Why the last change was undone: its window passed unconfirmed, someone rolled it back, or
// applying it failed and it was undone at once (so it never took effect).
enum class RevertCause : int { kNone = 0, kDeadman = 1, kRollback = 2, kApplyFailed = 3 };

// "", "deadman", "rollback" or "apply_failed".
std::string_view RevertCauseName(RevertCause cause);

// Undoes an armed change.
using RestoreAction = std::function<base::Status()>;

struct TickResult {
  bool fired = false;
  base::Status status;
};

class Guard {
 public:
  // `clock` must outlive the guard.
  explicit Guard(std::chrono::nanoseconds window, base::Clock& clock = base::RealClock());

  // Arms a change from idle, committed or reverted; ErrAlreadyArmed while one is armed or
  // still being undone. The deadline is now plus the window.
  base::Status Arm(RestoreAction restore);
  // Keeps the armed change; ErrNotArmed otherwise.
  base::Status Commit();
  // Undoes the armed change and returns the restore action's error; ErrNotArmed otherwise.
  // `cause` is kept for revertCause(): an explicit rollback or a failed apply.
  base::Status Rollback(RevertCause cause = RevertCause::kRollback);
  // Does what Rollback does once the deadline is reached: (true, the restore's error);
  // (false, no error) in every other case.
  TickResult Tick();
  // A change being undone still reads as armed: it is in place until its restore has run.
  State state() const;
  // Why the guard is in the reverted state; kNone in every other state.
  RevertCause revertCause() const;

 private:
  // Reverting: the restore action runs outside the lock; nothing else may arm, commit or
  // undo until it has ended.
  enum class Phase { kIdle, kArmed, kReverting, kCommitted, kReverted };

  // Takes the restore action out, marks the change as being undone and runs it unlocked.
  base::Status RevertLocked(std::unique_lock<std::mutex>& lock, RevertCause cause);

  const std::chrono::nanoseconds window_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::kIdle;
  base::Clock::TimePoint deadline_{};
  RestoreAction restore_;
  RevertCause cause_ = RevertCause::kNone;
};

namespace detail {
// Runs fn, turning an escaping exception into an error naming `what`, so that a faulty
// change can never take down the thread that undoes it.
base::Status runContained(const std::function<base::Status()>& fn, std::string_view what);
}  // namespace detail

}  // namespace trelm::confirm
