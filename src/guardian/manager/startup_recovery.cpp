// Startup recovery: before any user request is carried out, the machine is brought to the
// stored desired state. An interrupted update is finished or rolled back first, an armed
// maintenance hold keeps the Core stopped, "off" gives the DNS back and removes a barrier a
// killed Guardian left, "on" turns protection on (behind that barrier, taken as its own).
#include "base/duration.h"
#include "base/log.h"
#include "base/time_text.h"
#include "guardian/contract/errors.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"
#include "guardian/manager/startup_recovery_passes.h"

namespace trelm::guardian {
namespace {

// The one cause for both ways of cutting a pass: cancelling it while it runs, or starting it
// already cancelled.
base::Error TurnedOffByTheUser() { return base::Error("protection turned off by the user"); }

}  // namespace

void Manager::SetUpdateRecovery(std::shared_ptr<UpdateRecovery> recovery) {
  std::lock_guard lock(startupPassMu_);
  updateRecovery_ = std::move(recovery);
}

// Has to run before requests are served. It takes the mutation slot on behalf of the first pass,
// so an early request waits for that pass instead of overtaking it. A second call while the fence
// is open does nothing. The lock is let go around acquireMutation, which may wait.
void Manager::BeginStartupRecovery() {
  {
    std::lock_guard lock(startupPassMu_);
    if (startupFenceOpen_) return;
    startupFenceOpen_ = true;
  }
  beginPathRecoveryTransition(pathRecoveryTransition::kOther);
  if (!acquireMutation(background())) return;
  std::lock_guard lock(startupPassMu_);
  recoveryBlocked_ = true;
  startupRecoveryOpen_ = true;
  firstPassSlot_ = FirstPassSlot::kHeld;
}

void Manager::closeStartupFence() {
  {
    std::lock_guard lock(startupPassMu_);
    // The exchange lets just one caller end the transition, so RunStartupRecovery and
    // AbortStartupRecovery may both come through here.
    if (!std::exchange(startupFenceOpen_, false)) return;
  }
  endPathRecoveryTransition();
}

// The slot BeginStartupRecovery held for the first pass, or a fresh one.
base::Status Manager::acquireRecoverySlot(const base::Context& ctx) {
  {
    std::lock_guard lock(startupPassMu_);
    // kHeld and kHeldAndCancelled both mean the slot is already taken. The exchange hands it over
    // once; a later pass has to acquire its own.
    if (std::exchange(firstPassSlot_, FirstPassSlot::kNotHeld) != FirstPassSlot::kNotHeld) {
      return base::Ok();
    }
  }
  return acquireMutation(ctx);
}

// The fence closes after the first pass even if that failed. Each retry goes through Recover,
// which puts up a fence of its own.
base::Status Manager::RunStartupRecovery(const base::Context& ctx) {
  base::Status result = runRecoveryPass(ctx);
  closeStartupFence();
  return result;
}

// For a startup that gives up before its first pass. Without the release, the slot taken by
// BeginStartupRecovery would keep later mutations waiting. recoveryBlocked_ is left as it is.
void Manager::AbortStartupRecovery() {
  bool held = false;
  {
    std::lock_guard lock(startupPassMu_);
    held = std::exchange(firstPassSlot_, FirstPassSlot::kNotHeld) != FirstPassSlot::kNotHeld;
  }
  if (held) releaseMutation();
  closeStartupFence();
}

base::Status Manager::Recover(const base::Context& ctx) {
  PathRecoveryFence fence(*this, pathRecoveryTransition::kOther);
  return runRecoveryPass(ctx);
}

base::Status Manager::RunStartupRecoveryWithRetries(const base::Context& ctx) {
  return RunStartupRecoveryPasses(
      ctx, [this](const base::Context& pass) { return RunStartupRecovery(pass); },
      [this](const base::Context& pass) { return Recover(pass); });
}

// Wraps a pass so that a Down can cut it short: the cancel function is stored under startupPassMu_
// for as long as the pass runs. Once the user has settled the recovery, it returns success without
// doing anything, which also ends the retry loop.
base::Status Manager::runRecoveryPass(const base::Context& ctx) {
  std::optional<base::CancelableContext> made;
  {
    std::unique_lock lock(startupPassMu_);
    if (startupSettledByUser_) {
      // The slot held for the first pass is the Down's to take now.
      const bool held = std::exchange(firstPassSlot_, FirstPassSlot::kNotHeld) != FirstPassSlot::kNotHeld;
      lock.unlock();
      if (held) releaseMutation();
      return base::Ok();
    }
    made.emplace(base::WithCancel(ctx));
    startupPassCancel_ = made->cancel;
    // The Down came before there was a cancel function and could only leave this mark, so the pass
    // starts out cancelled. The slot is still held and is passed on by acquireRecoverySlot.
    if (firstPassSlot_ == FirstPassSlot::kHeldAndCancelled) {
      firstPassSlot_ = FirstPassSlot::kHeld;
      made->cancel(TurnedOffByTheUser());
    }
  }
  const base::CancelableContext& pass = *made;
  base::Status result = recoverLocked(pass.ctx);
  {
    std::lock_guard lock(startupPassMu_);
    startupPassCancel_.reset();
    // A failed pass leaves the recovery open, so a Down between two retries can still stop it.
    if (result) startupRecoveryOpen_ = false;
  }
  pass.cancel();
  return result;
}

// Cancels a running pass, or marks the held slot so that the first pass is cancelled as it starts.
// With neither present it does nothing. The cancel is called outside the lock, because it can run
// callbacks on this thread and the pass needs the same lock to finish.
void Manager::cancelStartupRecoveryPass() {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(startupPassMu_);
    cancel = startupPassCancel_;
    if (!cancel && firstPassSlot_ == FirstPassSlot::kHeld) {
      firstPassSlot_ = FirstPassSlot::kHeldAndCancelled;
    }
  }
  if (cancel) (*cancel)(TurnedOffByTheUser());
}

// Marks the recovery as settled while it is still open, so a pass waiting for the slot returns
// before changing anything. A maintenance Down leaves the recovery going. recoveryBlocked_ is not
// cleared here but in settleStartupRecoveryByUser.
void Manager::stopStartupRecoveryForDown(bool maintenance) {
  if (maintenance) return;
  std::lock_guard lock(startupPassMu_);
  if (!startupRecoveryOpen_ || startupSettledByUser_) return;
  startupSettledByUser_ = true;
  base::Log("guardian_startup_recovery_stopped by=down (no recovery pass touches the barrier after this)");
}

bool Manager::startupRecoveryStoppedByUser() {
  std::lock_guard lock(startupPassMu_);
  return startupSettledByUser_;
}

void Manager::settleStartupRecoveryByUser(bool maintenance) {
  if (maintenance) return;
  std::lock_guard lock(startupPassMu_);
  if (!recoveryBlocked_) return;
  recoveryBlocked_ = false;
  startupSettledByUser_ = true;
  base::Log("guardian_startup_recovery_settled by=down");
}

base::Result<IntentSnapshot> Manager::loadIntentSnapshot(base::TimePoint now) {
  auto snapshot = store_->LoadIntentSnapshot(now);
  if (snapshot) holdLog_.Observe(snapshot->Hold, snapshot->HoldArmed, now);
  return snapshot;
}

// Has to run before the snapshot is loaded, since the migration may change the desired state and
// arm a hold. A failure is logged and uses up the one attempt of this run; the pass then continues
// with what the store holds.
void Manager::migrateLegacyIntentOnce() {
  std::call_once(legacyIntentOnce_, [this] {
    auto* migrator = dynamic_cast<LegacyIntentMigrator*>(store_.get());
    if (migrator == nullptr) return;
    LegacyMigrationOutcome outcome = migrator->MigrateLegacyUpgradeIntent(clock().Now());
    const LegacyMigration& found = outcome.result;
    if (!outcome.error) {
      base::Log("guardian_legacy_upgrade_intent_migrate_failed found={} restored_desired_on={} hold_armed={} err={}",
                found.Found, found.RestoredDesiredOn, found.HoldArmed, outcome.error.error().message());
      return;
    }
    if (!found.Found) return;
    if (found.Stale) {
      base::Log("guardian_legacy_upgrade_intent_stale max_age={} action=discarded",
                base::Duration(std::chrono::duration_cast<base::Duration>(kLegacyUpgradeIntentMaxAge)));
    } else if (found.HoldArmed) {
      base::Log("guardian_legacy_upgrade_intent_migrated restored_desired_on={} hold_armed=true hold_reason={}",
                found.RestoredDesiredOn, "legacy_upgrade");
    } else {
      base::Log("guardian_legacy_upgrade_intent_migrated restored_desired_on={} hold_armed=false",
                found.RestoredDesiredOn);
    }
  });
}

// One pass under the mutation slot. An error makes the driver retry, while recoveryBlocked_
// separately decides whether requests are refused until then, so some failures below return an
// error and still let requests in.
base::Status Manager::recoverLocked(const base::Context& ctx) {
  if (auto acquired = acquireRecoverySlot(ctx); !acquired) return acquired;
  MutationHold hold(*this);
  // A pass that waited for the slot while a user's Down ran must not undo what the Down did.
  if (startupRecoveryStoppedByUser()) return base::Ok();
  migrateLegacyIntentOnce();

  std::shared_ptr<UpdateRecovery> updates;
  {
    std::lock_guard lock(startupPassMu_);
    updates = updateRecovery_;
  }
  // The copied pointer keeps the recovery object alive through the pass even if another is set
  // meanwhile. Without one, the manager's own implementation is used.
  UpdateRecovery& recovery = updates ? *updates : static_cast<UpdateRecovery&>(*this);
  if (auto recovered = recovery.RecoverUpdateLocked(ctx); !recovered) {
    // This case swaps one block for another: requests are no longer refused for an incomplete
    // recovery but for the update, under the code the update recovery has just published.
    if (base::Is(recovered.error(), ErrUpdateNeedsAttention)) {
      setRecoveryBlocked(false);
      updateAttentionBlocked_ = true;
      updateAttentionCode_ = Status().LastError;
    } else {
      setRecoveryBlocked(true);
    }
    return recovered;
  }
  updateAttentionBlocked_ = false;

  auto snapshot = loadIntentSnapshot(clock().Now());
  if (!snapshot) {
    const bool hold_unreadable = base::Is(snapshot.error(), ErrMaintenanceHoldUnreadable);
    needsAttention("on", hold_unreadable ? "intent_unreadable" : "desired_state_read_failed");
    // An unreadable hold lets requests in, whereas an unreadable desired state keeps them out.
    setRecoveryBlocked(!hold_unreadable);
    return base::Fail(snapshot.error());
  }

  if (snapshot->HoldArmed) {
    base::Log("guardian_startup_recovery_held reason={} expires_at={}", snapshot->Hold.Reason,
              base::FormatRFC3339(snapshot->Hold.ExpiresAt.time, snapshot->Hold.ExpiresAt.offset_seconds));
    // A hold counts as a successful pass. The stored intent is published unchanged next to the off
    // state, and DNS and barrier are not touched on this path.
    auto [stopped, reason] = confirmCoreStopped();
    setRecoveryBlocked(false);
    if (stopped) {
      setStatus(ComposeStatus(snapshot->Desired, guardianapi::kPhaseIdle, "off"));
    } else {
      needsAttention(snapshot->Desired, reason);
    }
    return base::Ok();
  }

  if (snapshot->Desired == "off") {
    if (releaseRouterGuard_) {
      // A failure here is only logged, so it cannot keep the DNS from being given back.
      if (auto released = releaseRouterGuard_(); !released) {
        base::Log("guardian_router_guard_release_failed reason=startup_desired_off err={}", released.error().message());
      }
    }
    if (auto restored = restoreDNS(ctx); !restored) {
      needsAttention("off", "dns_restore_failed");
      setRecoveryBlocked(true);
      return base::Fail(base::Errorf("restore stale managed DNS during startup recovery: {}", restored.error()));
    }
    if (auto removed = removeLeftBarrier(ctx); !removed) {
      needsAttention("off", "barrier_remove_failed");
      // Unlike a DNS failure, a barrier that could not be removed does not refuse requests. The
      // error still brings a retry.
      setRecoveryBlocked(false);
      return base::Fail(base::Errorf("remove the barrier left in the routing table: {}", removed.error()));
    }
    // A Core that is not confirmed stopped is published as needing attention, yet the pass
    // succeeds and is not retried.
    auto [stopped, reason] = confirmCoreStopped();
    if (stopped) {
      setStatus(ComposeStatus("off", guardianapi::kPhaseIdle, "off"));
    } else {
      needsAttention("off", reason);
    }
    setRecoveryBlocked(false);
    return base::Ok();
  }

  if (auto up = upLocked(ctx, upOriginStartupRecovery); !up) {
    // Requests are let in after a failed start only if the process ownership is uncertain. Any
    // other failure keeps them refused until a later pass succeeds or a Down settles the recovery.
    setRecoveryBlocked(!base::Is(up.error(), ErrProcessOwnershipUncertain));
    return up;
  }
  setRecoveryBlocked(false);
  return base::Ok();
}

// Written under the mutation slot; the settle check of a user's Down reads it under the pass
// lock too.
void Manager::setRecoveryBlocked(bool blocked) {
  std::lock_guard lock(startupPassMu_);
  recoveryBlocked_ = blocked;
}

}  // namespace trelm::guardian
