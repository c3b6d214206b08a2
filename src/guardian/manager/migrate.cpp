// Taking protection over from a Core that an older layout ran as a launchd service of its own,
// or that an earlier Guardian left running, without a gap: everything but the proxy servers is
// blocked, that Core is stopped, the Guardian's own Core starts behind that barrier and takes it
// over, and only then is the legacy service removed. Nothing is rolled back to the legacy
// service once its Core is stopped.
#include "base/log.h"
#include "guardian/barrier/handoff.h"
#include "guardian/contract/errors.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

BarrierContext Manager::withTodaysGateway(const base::Context& ctx, BarrierContext context) {
  if (context.ServerBypass.empty()) return context;
  auto gateway = gatewayProvider_->DefaultGateway(ctx);
  if (!gateway || gateway->empty()) {
    base::Log("guardian_update_recovery_gateway source=persisted gateway={} err={}", context.Gateway,
              gateway ? std::string("empty answer") : gateway.error().message());
    return context;
  }
  if (*gateway != context.Gateway) {
    base::Log("guardian_update_recovery_gateway source=discovered gateway={} persisted={}", *gateway, context.Gateway);
    context.Gateway = *gateway;
  }
  return context;
}

base::Status Manager::Migrate(const base::Context& ctx, const guardianapi::MigrationRequest& request) {
  auto normalized = guardianapi::ValidateMigrationRequest(request);
  if (!normalized) return base::Fail(normalized.error());
  if (!legacy_) return base::Fail(base::Error("legacy Core lifecycle unavailable"));
  PathRecoveryFence fence(*this, pathRecoveryTransition::kOther);
  if (auto acquired = acquireMutation(ctx); !acquired) return acquired;
  MutationHold hold(*this);
  if (recoveryBlocked_) return base::Fail(ErrRecoveryIncomplete);
  if (updateAttentionBlocked_) return base::Fail(UpdateNeedsAttentionError());
  if (auto cleared = clearMaintenanceHold("migrate"); !cleared) {
    needsAttention("on", "maintenance_hold_clear_failed");
    return base::Fail(base::Errorf("clear maintenance hold: {}", cleared.error()));
  }
  if (auto rechecked = recheckOwnershipUncertain("migrate"); !rechecked) return rechecked;

  if (current_.PID != 0 && Status().ProtectionState == "protected") {
    if (auto removed = legacy_->Remove(); !removed) {
      needsAttention("on", "legacy_unit_remove_failed");
      return base::Fail(base::Errorf("remove migrated Core unit: {}", removed.error()));
    }
    return base::Ok();
  }

  if (auto stored = storeDesiredOn(); !stored) return stored;

  const BarrierContext context = withTodaysGateway(ctx, MigrationBarrierContext(*normalized));
  barrierContext_ = context;
  if (auto installed = installBarrier(ctx, context); !installed) {
    needsAttention("on", "barrier_install_failed");
    return base::Fail(base::Errorf("install migration barrier: {}", installed.error()));
  }
  setStatus(ComposeStatus("on", guardianapi::kPhaseBarrierActive, "blocked"));
  if (auto stopped = legacy_->Stop(ctx); !stopped) {
    needsAttention("on", "legacy_core_stop_failed");
    return base::Fail(base::Errorf("stop legacy Core behind barrier: {}", stopped.error()));
  }
  if (auto stopped = stopRecordedCoreBehindBarrier(ctx); !stopped) return stopped;
  if (auto reasserted = barrier_->ReassertBypass(ctx, context); !reasserted) {
    needsAttention("on", "barrier_reassert_failed");
    return base::Fail(base::Errorf("reassert migration bypass: {}", reasserted.error()));
  }
  auto started = startCoreLockedWithBarrierRelease(ctx, false);
  if (!started) return base::Fail(started.error());
  if (auto released = releaseBarrierToCore(ctx); !released) {
    needsAttention("on", "barrier_remove_failed");
    return released;
  }
  if (auto removed = legacy_->Remove(); !removed) return keepBarrierAfterLegacyRemovalFailure(ctx, removed.error());
  if (auto shown = setProtectedStatus(guardianapi::kPhaseCommitted, current_.PID, runtime_.Version, ""); !shown) {
    return failProtectedPublication(ctx, shown.error(), runtime_);
  }
  return base::Ok();
}

// An earlier Guardian stopped halfway through a switch leaves its Core running, its record on
// disk; whichever version it runs, it makes way for this Guardian's own Core, which would
// otherwise be refused for as long as that Core lives.
base::Status Manager::stopRecordedCoreBehindBarrier(const base::Context& ctx) {
  auto existing = recordedCore(ctx);
  if (!existing) return base::Fail(existing.error());
  if (existing->PID <= 0) return base::Ok();
  if (auto verified = runner_->Verify(*existing); !verified) {
    needsAttention("on", "core_identity_unverified");
    return base::Fail(base::Errorf("verify existing Core: {}", verified.error()));
  }
  base::Log("guardian_migrate_recorded_core_stopping pid={}", existing->PID);
  if (auto stopped = runner_->Stop(ctx, *existing); !stopped) {
    needsAttention("on", "core_stop_failed");
    return base::Fail(base::Errorf("stop the recorded Core behind the barrier: {}", stopped.error()));
  }
  current_ = Process{};
  runtime_ = coreapi::RuntimeState{};
  return base::Ok();
}

// The new Core runs; the legacy unit could not be removed, so the machine goes back behind a
// barrier that admits only the new Core's servers until the removal succeeds.
base::Status Manager::keepBarrierAfterLegacyRemovalFailure(const base::Context& ctx, const base::Error& removal) {
  auto runtime_context = barrierContextForRuntime(ctx, runtime_);
  const BarrierContext reinstall = runtime_context ? *runtime_context : blockOnlyFallbackContext();
  auto retained = retainMigrationBarrier(ctx, reinstall);
  needsAttention("on", "legacy_unit_remove_failed");
  base::Error result = base::Errorf("remove migrated Core unit: {}", removal);
  if (!retained) return base::Fail(base::Join({result, retained.error()}));
  return base::Fail(result);
}

}  // namespace trelm::guardian
