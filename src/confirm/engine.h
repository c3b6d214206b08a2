// The mutation engine: puts each change of the running Core under the dead-man guard, with a
// last-known-good snapshot taken before it, and runs the ticker that undoes a change whose
// window has passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "confirm/guard.h"

namespace trelm::confirm {

struct Snapshot {
  std::string ID;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual base::Result<Snapshot> Capture() = 0;
  virtual base::Status Restore(const Snapshot& snapshot) = 0;
};

// Captures nothing: every snapshot is "nop" and restoring one does nothing.
class NopSnapshotter final : public Snapshotter {
 public:
  base::Result<Snapshot> Capture() override { return Snapshot{.ID = "nop"}; }
  base::Status Restore(const Snapshot&) override { return base::Ok(); }
};

// Makes or undoes one change.
using ChangeAction = std::function<base::Status()>;
// Told about every tick that undid a change (or failed to): (fired, the restore's error).
using RevertHook = std::function<void(bool fired, const base::Status& status)>;

class Engine {
 public:
  struct Options {
    std::chrono::nanoseconds window = std::chrono::seconds(240);
    base::Clock* clock = nullptr;  // the real clock when null; must outlive the engine
    std::shared_ptr<Snapshotter> snapshotter;  // the no-op one when null
    RevertHook on_revert;
    // Told each time a change is armed, so that a dead-man tick which rests while nothing is
    // armed starts again.
    std::function<void()> on_armed;
  };

  explicit Engine(Options options);

  // Applies a change and arms its undo. `undo` may be empty; `apply` may not. A failing
  // apply is rolled back at once and never left armed. Callers hold ChangeLock().
  base::Status Arm(ChangeAction apply, ChangeAction undo);
  base::Status Commit() { return guard_.Commit(); }
  base::Status Rollback() { return guard_.Rollback(); }
  State state() const { return guard_.state(); }
  RevertCause revertCause() const { return guard_.revertCause(); }

  // Serialises changes with the deadline's undo: the control socket holds it for every
  // change, commit and rollback, and each tick takes it too, so a deadline rollback never
  // interleaves with a change arriving at the same moment.
  std::mutex& ChangeLock() { return change_mu_; }

  // How often the dead-man tick is due.
  static constexpr std::chrono::seconds kTickEvery{2};
  // The dead-man tick, due every kTickEvery while a change is armed: undoes an armed change
  // whose deadline has passed.
  void Tick();

 private:
  base::Clock& clock_;
  Guard guard_;
  std::shared_ptr<Snapshotter> snapshotter_;
  RevertHook on_revert_;
  std::function<void()> on_armed_;
  std::mutex change_mu_;
};

// The Core's engine: a 240 s window, no-op snapshots, and every deadline rollback logged.
// The product passes the real clock.
Engine::Options CoreEngineOptions(base::Clock& clock);

}  // namespace trelm::confirm
