// Turning protection off without ever leaving the machine open while the Core stops: traffic is
// held behind a barrier, the Core is stopped, the system DNS is given back, and only then is
// "off" stored and the barrier removed. A barrier is never removed while the DNS still points at
// a Core that no longer runs.
#include <algorithm>

#include "base/defer.h"
#include "base/log.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

base::CancelableContext Manager::downRestoreContext(const base::Context& ctx) const {
  std::chrono::nanoseconds budget = restartTimeout_;
  if (auto deadline = ctx.Deadline()) {
    const std::chrono::nanoseconds left = *deadline - ctx.clock().Now();
    const std::chrono::nanoseconds reserve = std::min<std::chrono::nanoseconds>(left / 2, restartTimeout_);
    budget = std::min(budget, left - reserve);
  }
  return base::WithTimeout(ctx, budget);
}

base::Status Manager::reportStopped(std::string_view hop) {
  auto [stopped, reason] = confirmCoreStopped();
  if (stopped) {
    if (clearCoreResidue_) clearCoreResidue_();
    // An update only the user can settle is still shown once protection is off, as every
    // start-up recovery pass shows it then: "off" would hide why turning it on is refused.
    if (updateAttentionBlocked_) {
      needsAttention("off", updateAttentionCode_);
      return base::Ok();
    }
    setStatus(ComposeStatus("off", guardianapi::kPhaseIdle, "off"));
    return base::Ok();
  }
  base::Log("guardian_down_unconfirmed hop={} reason={}", hop, reason);
  needsAttention("off", reason);
  return base::Ok();
}

base::Status Manager::Down(const base::Context& ctx, const ChangeOrigin& origin) {
  const bool maintenance = origin.maintenance_stop;
  stopStartupRecoveryForDown(maintenance);
  // The user can always turn protection off: a startup recovery pass that keeps failing (a
  // server that never answers) is cut short instead of holding the slot for its whole budget.
  cancelStartupRecoveryPass();
  // A recovery attempt holds the slot: the fence cuts it short instead of waiting for it.
  PathRecoveryFence fence(*this, pathRecoveryTransition::kTurnOff);
  if (auto acquired = acquireMutation(ctx); !acquired) return acquired;
  const Process latched_on_entry = current_;
  const std::uint64_t latch_seq_on_entry = uncertainSeq_;
  base::Defer finish([&] {
    // A failed clear is logged by the clear itself and does not change the outcome.
    if (!maintenance) (void)clearMaintenanceHold("down");
    clearOwnershipLatch(latched_on_entry, latch_seq_on_entry);
    releaseMutation();
  });

  auto desired_read = store_->LoadDesired();
  if (!desired_read) {
    needsAttention("on", "desired_state_read_failed");
    return base::Fail(desired_read.error());
  }
  const std::string desired = *desired_read;

  if (desired == "off" && current_.PID == 0) {
    dropCoreDevice("down");
    if (auto restored = restoreDNS(ctx); !restored) {
      needsAttention("off", "dns_restore_failed");
      return base::Fail(base::Errorf("restore stale managed DNS: {}", restored.error()));
    }
    // "off" may have been stored by a Guardian killed before it removed its barrier.
    if (auto removed = removeLeftBarrier(ctx); !removed) {
      needsAttention("off", "barrier_remove_failed");
      return removed;
    }
    retireCompletedPathRecovery();
    settleStartupRecoveryByUser(maintenance);
    return reportStopped("early");
  }

  Process stopping = current_;
  coreapi::RuntimeState state = runtime_;
  if (stopping.PID != 0) {
    auto [fresh, healthy] = waitHealthy(ctx, stopping);
    if (healthy) state = fresh;
  } else {
    auto existing = runner_->Existing(ctx);
    if (!existing) {
      needsAttention(desired, "core_state_read_failed");
      return base::Fail(base::Errorf("inspect existing Core: {}", existing.error()));
    }
    if (existing->PID != 0) {
      if (auto verified = runner_->Verify(*existing); !verified) {
        needsAttention(desired, "core_identity_unverified");
        return base::Fail(base::Errorf("verify existing Core: {}", verified.error()));
      }
      auto [fresh, healthy] = waitHealthy(ctx, *existing);
      if (!healthy) {
        needsAttention(desired, "core_handoff_failed");
        return base::Fail(base::Errorf("obtain Core handoff: {}", healthy.error()));
      }
      stopping = *existing;
      state = fresh;
    }
  }

  // A left barrier joins this one, so that the removal at the end covers its servers too.
  adoptLeftBarrier(ctx);
  auto runtime_context = barrierContextForRuntime(ctx, state);
  const BarrierContext down_context =
      runtime_context && !runtime_context->ServerBypass.empty() ? *runtime_context : blockOnlyFallbackContext();
  if (auto installed = installBarrier(ctx, down_context); !installed) {
    needsAttention(desired, "barrier_install_failed");
    return base::Fail(base::Errorf("install down barrier: {}", installed.error()));
  }
  setStatus(ComposeStatus(desired, guardianapi::kPhaseBarrierActive, "blocked", stopping.PID, state.Version));

  if (stopping.PID != 0) {
    if (auto stopped = runner_->Stop(ctx, stopping); !stopped) {
      needsAttention(desired, "core_stop_failed");
      return base::Fail(base::Errorf("stop Core behind barrier: {}", stopped.error()));
    }
  }
  current_ = Process{};
  runtime_ = coreapi::RuntimeState{};
  // The stopped Core took its capture routes with it; the barrier holds what is left.
  dropCoreDevice("down");

  base::Status restored;
  {
    auto restore = downRestoreContext(ctx);
    restored = restoreDNS(restore.ctx);
    restore.cancel();
  }
  if (!restored) return recoverFromFailedDNSRestore(ctx, desired, maintenance, restored.error());

  if (!maintenance) {
    if (auto saved = store_->SaveDesired("off"); !saved) {
      needsAttention(desired, "desired_state_write_failed");
      return base::Fail(base::Errorf("persist disabled state behind barrier: {}", saved.error()));
    }
  }
  if (auto removed = removeBarrier(ctx); !removed) {
    needsAttention("off", "barrier_remove_failed");
    return removed;
  }
  retireCompletedPathRecovery();
  if (!maintenance) {
    if (releaseRouterGuard_) {
      if (auto released = releaseRouterGuard_(); !released) {
        base::Log("guardian_router_guard_release_failed reason=down err={}", released.error().message());
      }
    }
    if (routerModeHook_) {
      startTask([hook = routerModeHook_](const base::Context&) { hook(base::Context::Background(), "converge"); });
    }
  }
  settleStartupRecoveryByUser(maintenance);
  return reportStopped("main");
}

// The Core is stopped and the barrier holds, but the DNS still points at the stopped Core. A
// normal stop brings the Core back so that the machine is not left without names; a
// maintenance stop starts nothing and keeps the barrier, publishing why.
base::Status Manager::recoverFromFailedDNSRestore(const base::Context& ctx, std::string_view desired,
                                                  bool maintenance, const base::Error& restore_error) {
  base::Error result = base::Errorf("restore managed DNS: {}", restore_error);
  auto recovery = base::WithTimeout(ctx, restartTimeout_);
  base::Defer end_recovery([&] { recovery.cancel(); });
  if (maintenance) {
    base::Log("guardian_down_restore_recovery_held reason=maintenance_stop");
    needsAttention(desired, "dns_restore_failed");
    return base::Fail(result);
  }
  if (auto started = startCoreLockedWithBarrierRelease(recovery.ctx, true); !started) {
    needsAttentionUnlessDNSActivationFailure("down_restore_recovery_failed");
    return base::Fail(base::Join({result, started.error()}));
  }
  if (auto removed = removeBarrier(recovery.ctx); !removed) {
    needsAttention("on", "barrier_remove_failed");
    return base::Fail(base::Join({result, removed.error()}));
  }
  return base::Fail(result);
}

}  // namespace trelm::guardian
