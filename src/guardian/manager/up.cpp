/*
 * Opens protection on request and reports the stored intent. A request takes the mutation slot,
 * passes two refusal flags, clears the maintenance hold, stores "on", looks for a Core already
 * recorded, and either adopts it or starts one. Adoption verifies the process, waits for health
 * and takes its device; a Core of another version or with other links is replaced behind the
 * barrier. Failed reads, writes and checks are published as a code and also returned to the
 * caller.
 */
#include "base/log.h"
#include "guardian/contract/errors.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"
#include "guardian/manager/update_recovery.h"

namespace trelm::guardian {
base::Status Manager::Up(const base::Context& ctx, const ChangeOrigin&) {
  if (auto acquired = acquireMutation(ctx); !acquired) return acquired;
  MutationHold hold(*this);
  // Both refusals come before the hold is cleared, so a refused call leaves the hold and the
  // published status as they were.
  if (recoveryBlocked_) return base::Fail(ErrRecoveryIncomplete);
  if (updateAttentionBlocked_) return base::Fail(UpdateNeedsAttentionError());
  if (auto cleared = clearMaintenanceHold("up"); !cleared) {
    needsAttention("on", "maintenance_hold_clear_failed");
    return base::Fail(base::Errorf("clear maintenance hold: {}", cleared.error()));
  }
  startCoreAttempts_.store(0);
  base::Status up = upLocked(ctx, upOriginUser);
  if (up) retireCompletedPathRecovery();
  return up;
}

base::Status Manager::storeDesiredOn() {
  auto desired = store_->LoadDesired();
  if (!desired) {
    needsAttention("on", "desired_state_read_failed");
    return base::Fail(desired.error());
  }
  if (*desired == "on") return base::Ok();
  if (auto saved = store_->SaveDesired("on"); !saved) {
    // Passes on the intent still in the store: with "off" stored and the write failing, it is
    // "off" that goes with the code, not "on".
    needsAttention(*desired, "desired_state_write_failed");
    return saved;
  }
  return base::Ok();
}

base::Status Manager::upLocked(const base::Context& ctx, upOrigin origin) {
  // A user's request rechecks an uncertain Core and goes on if that settles it; the startup pass
  // does not recheck and is refused while current_ is uncertain.
  switch (origin) {
    case upOriginUser:
      if (auto rechecked = recheckOwnershipUncertain("up"); !rechecked) return rechecked;
      break;
    case upOriginStartupRecovery:
      if (current_.Uncertain) {
        needsAttention("on", "core_ownership_uncertain");
        return base::Fail(uncertainError(uncertainCause_));
      }
      break;
    default:
      base::Log("guardian_up_origin_unspecified origin={}", static_cast<int>(origin));
      return base::Fail(
          base::Errorf("refusing to open protection: up origin unspecified ({})", static_cast<int>(origin)));
  }

  // Returns before the store, the runner or the barrier is touched. The hold is already gone by
  // then when the call came through Up.
  if (current_.PID != 0 && Status().ProtectionState == "protected") return base::Ok();
  if (auto released = requireLegacyReleased(ctx); !released) return released;

  // Stored before "on" is published as activating, so a failed write is not shown as a start under
  // way.
  if (auto stored = storeDesiredOn(); !stored) return stored;
  setStatus(ComposeStatus("on", guardianapi::kPhaseActivating, "starting"));

  auto existing = recordedCore(ctx);
  if (!existing) return base::Fail(existing.error());
  if (existing->PID != 0) return adoptExistingCore(ctx, *existing);

  if (routerModeHook_) routerModeHook_(ctx, "converge");
  auto started = startCoreLockedWithBarrierRelease(ctx, true);
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

base::Result<Process> Manager::recordedCore(const base::Context& ctx) {
  auto existing = runner_->Existing(ctx);
  if (existing) return existing;
  if (base::Is(existing.error(), ErrProcessOwnershipUncertain)) {
    // The process retained here is what makes a later startup pass refuse.
    if (const Process* uncertain = UncertainProcess(existing.error())) retainUncertain(*uncertain, existing.error());
    needsAttention("on", "core_ownership_uncertain");
    return base::Fail(existing.error());
  }
  needsAttention("on", "core_state_read_failed");
  return base::Fail(base::Errorf("inspect existing Core: {}", existing.error()));
}

// A Core of another version is replaced behind the barrier whether or not adoption across
// versions is allowed: without it the old Core is never published as protection, but it is
// not left failing the adoption on every pass either.
base::Status Manager::adoptExistingCore(const base::Context& ctx, const Process& existing) {
  if (auto verified = runner_->Verify(existing); !verified) {
    needsAttention("on", "core_identity_unverified");
    return base::Fail(base::Errorf("verify existing Core: {}", verified.error()));
  }
  auto [state, healthy] = waitAdoptable(ctx, existing);
  if (!healthy) {
    needsAttention("on", "core_adoption_health_failed");
    return base::Fail(base::Errorf("adopt existing Core: {}", healthy.error()));
  }
  // A Core that does not hand its device over is replaced behind the barrier like one of
  // another version: it is never published as protection without the device held.
  auto held = holdCoreDevice(ctx, existing, state);
  // The same version with its device held is adopted. A device not held means replacement at once.
  // Another version, say v0.5.20 against v0.5.21, is replaced at once too, unless adoption across
  // versions is on; then it is adopted first and replaced further down.
  const bool other_version = state.Version != coreVersion_;
  if (!held || (other_version && !adoptAcrossVersions_)) {
    // A startup retry finds the same Core again when its replacement was skipped: it keeps
    // the one watch it has.
    current_ = watchedCore(existing);
    runtime_ = state;
    auto [restarted, replaced] = restartCoreBehindBarrierLocked(ctx, "core_refresh", state);
    if (!replaced) return replaced;
    // When replaced is fine but restarted is false, the replacement was skipped and the old Core
    // is still there. That is an error here, because this Core may not be published as protection;
    // a device failure is named ahead of a version mismatch.
    if (!restarted && !held) {
      needsAttention("on", guardianapi::kCodeCoreDeviceHandoverFailed);
      return base::Fail(base::Errorf("adopt existing Core: take its utun device: {}", held.error()));
    }
    if (!restarted) {
      needsAttention("on", "core_adoption_health_failed");
      return base::Fail(base::Errorf("adopt existing Core: runtime version {} does not match expected {}",
                                     state.Version, coreVersion_));
    }
    return base::Ok();
  }
  if (auto accepted = acceptHealthy(ctx, true, existing, state); !accepted) {
    return base::Fail(base::Errorf("release held barrier after adopting Core: {}", accepted.error()));
  }
  // Only the error half counts here: if the replacement is skipped, the Core has already been
  // adopted and the call succeeds.
  if (other_version) return restartCoreBehindBarrierLocked(ctx, "core_refresh", state).second;
  if (adoptedCoreRunsStaleLinks(state)) return restartCoreBehindBarrierLocked(ctx, "core_config_refresh", state).second;
  return base::Ok();
}

base::Status Manager::clearMaintenanceHold(std::string_view by) {
  auto cleared = store_->ClearMaintenanceHold();
  if (!cleared) {
    base::Log("guardian_maintenance_hold_clear_failed by={} err={}", by, cleared.error().message());
    return base::Fail(cleared.error());
  }
  // A false answer is success as well: nothing was cleared, so nothing is logged.
  if (*cleared) base::Log("guardian_maintenance_hold_cleared by={}", by);
  return base::Ok();
}

std::optional<PublishedIntentRecord> Manager::PublishedIntent() {
  base::TimePoint now = clock().Now();
  auto snapshot = store_->LoadIntentSnapshot(now);
  // A failed read gives no record at all rather than a guess of "off", so callers must handle the
  // empty answer.
  if (!snapshot) return std::nullopt;
  holdLog_.Observe(snapshot->Hold, snapshot->HoldArmed, now);
  PublishedIntentRecord record{.Desired = snapshot->Desired, .Hold = std::nullopt};
  if (snapshot->HoldArmed) {
    record.Hold = guardianapi::MaintenanceHoldStatus{.Reason = snapshot->Hold.Reason,
                                                     .ExpiresAt = snapshot->Hold.ExpiresAt};
  }
  return record;
}

}  // namespace trelm::guardian
