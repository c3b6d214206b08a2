/*
 * Wraps a change's undo and its snapshot in one restore action, arms the guard with that action,
 * and only then runs the change, so a deadline already exists when apply starts. A failed apply
 * and a missed deadline are both undone through the guard, which runs the same action. Deadline
 * ticks work under the change lock and report to the revert hook after releasing it.
 */
#include "confirm/engine.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace trelm::confirm {

namespace {

// Undo first, then the snapshot; both are tried whatever the other did.
RestoreAction restoreAction(ChangeAction undo, std::shared_ptr<Snapshotter> snapshotter,
                            Snapshot snapshot) {
  // The closure owns the undo, the snapshot and a share of the snapshotter, so it needs nothing
  // from Arm's frame when a later tick runs it.
  return [undo = std::move(undo), snapshotter = std::move(snapshotter),
          snapshot = std::move(snapshot)]() -> base::Status {
    std::vector<base::Error> errors;
    if (undo) {
      if (auto undone = detail::runContained(undo, "undo"); !undone) {
        errors.push_back(base::Errorf("undo: {}", undone.error()));
      }
    }
    if (auto restored = snapshotter->Restore(snapshot); !restored) {
      errors.push_back(base::Errorf("restoring the snapshot: {}", restored.error()));
    }
    if (errors.empty()) return base::Ok();
    return base::Fail(base::Join(std::move(errors)));
  };
}

void logRevert(bool, const base::Status& status) {
  if (!status) {
    base::Log("dead-man rollback failed (the system may be half-changed): {}", status.error());
    return;
  }
  base::Log("dead-man rollback: restored to last-known-good");
}

}  // namespace

// guard_ is built from clock_, so clock_ must stay declared before it in the class: members
// initialise in declaration order.
Engine::Engine(Options options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      guard_(options.window, clock_),
      snapshotter_(options.snapshotter ? std::move(options.snapshotter)
                                       : std::make_shared<NopSnapshotter>()),
      on_revert_(std::move(options.on_revert)),
      on_armed_(std::move(options.on_armed)) {}

base::Status Engine::Arm(ChangeAction apply, ChangeAction undo) {
  if (!apply) return base::Fail(base::Error("apply must not be nil"));
  // Checked ahead of Capture so that a change refused here costs no snapshot; guard_.Arm tests
  // again under its own lock.
  if (guard_.state() == State::kArmed) return base::Fail(ErrAlreadyArmed);
  auto snapshot = snapshotter_->Capture();
  if (!snapshot) {
    return base::Fail(base::Errorf(
        "could not take the last-known-good snapshot, so the change was aborted: {}",
        snapshot.error()));
  }
  if (auto armed = guard_.Arm(restoreAction(std::move(undo), snapshotter_, *snapshot));
      !armed) {
    return armed;
  }
  // Runs before apply, so it is also told of a change whose apply then fails.
  if (on_armed_) on_armed_();
  auto applied = detail::runContained(apply, "apply");
  if (applied) return base::Ok();
  auto rolled_back = guard_.Rollback(RevertCause::kApplyFailed);
  if (rolled_back) {
    return base::Fail(base::Errorf("apply failed and was rolled back: {}", applied.error()));
  }
  return base::Fail(base::Errorf(
      "apply failed and so did the rollback (the system may be half-changed): {}",
      base::Join({applied.error(), rolled_back.error()})));
}

void Engine::Tick() {
  TickResult tick;
  {
    // The lock ends with this block, so on_revert_ runs without change_mu_ and may take it itself.
    std::lock_guard lock(change_mu_);
    tick = guard_.Tick();
  }
  if ((tick.fired || !tick.status) && on_revert_) on_revert_(tick.fired, tick.status);
}

Engine::Options CoreEngineOptions(base::Clock& clock) {
  return {.window = std::chrono::seconds(240), .clock = &clock, .on_revert = logRevert};
}

}  // namespace trelm::confirm
