// Completing an update a crash interrupted, on the update rebuilt from its recovery
// descriptor (which never swaps a version in; it only restores, re-points or adopts). Each
// completion ends as the hand-over does: a Core of the settled version accepted behind the
// barrier, the barrier handed to it, protection published, the journal closed with a receipt.
// A failure leaves the journal and the status in needs-attention.
#include "base/log.h"
#include "guardian/manager/manager.h"
#include "guardian/update/journal.h"
#include "guardian/update/journal_steps.h"
#include "guardian/update/prepared_update.h"
#include "guardian/update/update_error.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {

// Puts one code, as safeUpdateCode returns it, into the journal, the status and the returned
// error. A journal write that fails is only logged: the status still turns to needs-attention,
// though the journal on disk may keep its earlier phase.
base::Status Manager::failRecoveredUpdate(Transaction& journal, std::string_view code) {
  const std::string safe = safeUpdateCode(code);
  if (auto saved = saveUpdatePhase(journalSteps(), journal, kPhaseNeedsAttention, safe); !saved) {
    base::Log("guardian_update_journal_write_failed phase=needs_attention err={}", saved.error().message());
  }
  needsAttention("on", safe);
  return base::Fail(updateError(safe));
}

// Unlike failRecoveredUpdate, saves nothing: the const journal keeps its phase, say activating, so
// the rollback can be decided afresh. Only the status and the returned error show the failure.
base::Status Manager::holdRollbackForTheNextPass(const Transaction& journal, std::string_view code,
                                                 const base::Error& cause) {
  base::Log("guardian_update_recovery_waits transaction={} phase={} code={} err={} (the next pass decides again)",
            journal.TransactionID, journal.Phase, code, cause.message());
  needsAttention("on", code);
  return base::Fail(updateError(code, cause));
}

// A PID of 0 or less means no Core is there, so one is started. An existing one must pass Verify
// before its health is asked, and one that fails either check is left running.
base::Result<StartedUpdateCore> Manager::adoptOrStartRecoveredCore(const base::Context& ctx,
                                                                   std::string_view version) {
  auto existing = runner_->Existing(ctx);
  if (!existing) return base::Fail(existing.error());
  if (existing->PID <= 0) return startUpdateCore(ctx, version);
  if (auto verified = runner_->Verify(*existing); !verified) return base::Fail(verified.error());
  auto [state, waited] = health_->Wait(ctx, HealthTarget{.Version = std::string(version), .PID = existing->PID});
  // A successful wait is not enough: if PID 200 answers as healthy but with the previous version
  // while the new one is expected, it is still refused.
  if (!waited || state.PID != existing->PID || state.Version != version) {
    base::Log("guardian_update_recovered_core_unhealthy pid={} version={} runtime_version={} err={}", existing->PID,
              version, state.Version, waited ? std::string("none") : waited.error().message());
    return base::Fail(updateError("recovered_core_health_failed"));
  }
  base::Log("guardian_update_recovered_core_adopted pid={} version={}", existing->PID, version);
  return StartedUpdateCore{.process = *existing, .state = std::move(state)};
}

// The caller must have accepted the Core and settled journal.Phase, which becomes both the
// published phase and the outcome. A failed barrier release or status leaves that phase in the
// journal, so a later pass can finish from it.
base::Status Manager::finishRecoveredUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                            std::string_view version, const StartedUpdateCore& core) {
  coreVersion_ = std::string(version);
  if (auto released = releaseBarrierToCore(ctx); !released) {
    needsAttention("on", "barrier_remove_failed");
    return base::Fail(updateError("barrier_remove_failed", released.error()));
  }
  if (auto published = setProtectedStatus(journal.Phase, core.process.PID, version, journal.LastError); !published) {
    auto failed = failDNSActivation(ctx, "dns_verification_failed", published.error(), core.state);
    return base::Fail(updateError("dns_verification_failed", failed.error()));
  }
  const std::string outcome = journal.Phase;
  // Protection is already published, so a failure to close returns its error and does not turn the
  // status to needs-attention.
  if (auto finished = finishUpdate(journalSteps(), journal, rebuilt, outcome); !finished) return finished;
  base::Log("guardian_update_recovered transaction={} outcome={} version={} pid={}", journal.TransactionID, outcome,
            version, core.process.PID);
  return base::Ok();
}

// Saves no phase unless it fails: the journal already names the outcome, and what remains is a
// Core of the matching version.
base::Status Manager::recoverTerminalUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                            std::string_view version) {
  auto core = adoptOrStartRecoveredCore(ctx, version);
  if (!core) return failRecoveredUpdate(journal, "recovered_core_health_failed");
  if (!acceptUpdateCore(ctx, *core)) {
    return failRecoveredUpdate(journal, acceptFailureCode("recovered_core_accept_failed"));
  }
  return finishRecoveredUpdate(ctx, journal, rebuilt, version, *core);
}

// The link and the runner's executable are both set before a Core may be started, or the start
// could still use the previous version. An update without a set runtime target skips the link.
base::Status Manager::recoverCommittedUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                             const BarrierContext&) {
  if (const auto* targeter = dynamic_cast<const runtimeCurrentTargeter*>(&rebuilt)) {
    if (runtimeTarget target = targeter->runtimeCurrentTarget(); target.set) {
      if (auto switched = runtimedir::SwitchCurrent(target.root, target.version); !switched) {
        base::Log("guardian_update_runtime_switch_failed version={} err={}", target.version,
                  switched.error().message());
        return failRecoveredUpdate(journal, "update_runtime_switch_failed");
      }
    }
  }
  if (const std::string executable = rebuilt.CoreExecutable(); !executable.empty()) {
    if (!runner_->SetExecutable(executable)) return failRecoveredUpdate(journal, "update_activate_failed");
  }
  return recoverTerminalUpdate(ctx, journal, rebuilt, journal.ToVersion);
}

// Stops the running Core, restores the files, points the runner back and starts the previous
// version, in that order, so no file is replaced under a running Core. Failures before the stop
// leave the phase alone; from the stop on they are saved as needs-attention.
base::Status Manager::recoverUpdateRollback(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                            const BarrierContext& context) {
  // A Core that cannot be read or proven is not stopped, and nothing of the update is touched
  // yet: the journal keeps its phase, so the next pass decides again (a new version's Core
  // that fails its start is gone seconds later) instead of leaving the Mac to a person.
  auto existing = runner_->Existing(ctx);
  if (!existing) return holdRollbackForTheNextPass(journal, "core_state_read_failed", existing.error());
  // Whichever version it runs, it makes way for the previous version's Core.
  if (existing->PID > 0) {
    if (auto verified = runner_->Verify(*existing); !verified) {
      return holdRollbackForTheNextPass(journal, "core_identity_unverified", verified.error());
    }
    if (!runner_->Stop(ctx, *existing)) return failRecoveredUpdate(journal, "core_stop_failed");
    // Forget the stopped Core at once, or a later failure would leave its PID and runtime state
    // behind as if it still ran.
    current_ = Process{};
    runtime_ = coreapi::RuntimeState{};
  }
  // Saved before Restore touches a file, so a crash halfway leaves a journal that says a rollback
  // had begun.
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseRollingBack, "update_recovered")) {
    return failRecoveredUpdate(journal, "update_journal_failed");
  }
  if (auto restored = rebuilt.Restore(); !restored) {
    base::Log("guardian_update_restore_failed err={}", restored.error().message());
    return failRecoveredUpdate(journal, "update_restore_failed");
  }
  if (const std::string previous = rebuilt.PreviousCoreExecutable(); !previous.empty()) {
    if (!runner_->SetExecutable(previous)) return failRecoveredUpdate(journal, "update_restore_failed");
  }
  if (!barrier_->ReassertBypass(ctx, plannedOrBlockOnly(context))) {
    return failRecoveredUpdate(journal, "barrier_reassert_failed");
  }
  coreVersion_ = journal.FromVersion;
  // Started without looking for one to adopt, since a Core found above was stopped. The codes of
  // startUpdateCore, such as new_core_health_failed, are replaced by the recovery's own.
  auto core = startUpdateCore(ctx, journal.FromVersion);
  if (!core) return failRecoveredUpdate(journal, "previous_core_health_failed");
  if (!acceptUpdateCore(ctx, *core)) {
    return failRecoveredUpdate(journal, acceptFailureCode("previous_core_accept_failed"));
  }
  // Only an accepted Core makes the rollback final. finishRecoveredUpdate takes this phase as its
  // outcome, which would otherwise read rolling_back.
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseRolledBack, "update_recovered")) {
    return failRecoveredUpdate(journal, "update_journal_failed");
  }
  return finishRecoveredUpdate(ctx, journal, rebuilt, journal.FromVersion, *core);
}

// Ends a prepared update as rolled back without restoring files or changing the executable; a
// healthy Core of the previous version may be kept. A failed barrier install returns its own
// error, with nothing recorded here.
base::Status Manager::recoverPreparedBarrierIntent(const base::Context& ctx, Transaction& journal,
                                                   PreparedUpdate& rebuilt, const BarrierContext& context) {
  if (auto installed = installRecoveryBarrier(ctx, context); !installed) return installed;
  if (!barrier_->ReassertBypass(ctx, plannedOrBlockOnly(context))) {
    return failRecoveredUpdate(journal, "barrier_reassert_failed");
  }
  auto core = adoptOrStartRecoveredCore(ctx, journal.FromVersion);
  if (!core) return failRecoveredUpdate(journal, "previous_core_health_failed");
  if (!acceptUpdateCore(ctx, *core)) {
    return failRecoveredUpdate(journal, acceptFailureCode("previous_core_accept_failed"));
  }
  coreVersion_ = journal.FromVersion;
  // Cleared in the same write as the phase. If that write fails, failRecoveredUpdate saves the
  // journal with the flag already off; failures further up keep it on.
  journal.BarrierInstallIntent = false;
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseRolledBack, "barrier_install_recovered")) {
    return failRecoveredUpdate(journal, "update_journal_failed");
  }
  return finishRecoveredUpdate(ctx, journal, rebuilt, journal.FromVersion, *core);
}

}  // namespace trelm::guardian
