// The two ways out of a failed hand-over: the rollback, which puts the previous version back
// behind the barrier and gives protection to its Core again, and the failure settlement,
// which records the failure and leaves everything else where it is for the user or the next
// start-up.
#include "base/log.h"
#include "guardian/manager/manager.h"
#include "guardian/update/journal.h"
#include "guardian/update/journal_steps.h"
#include "guardian/update/prepared_update.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {

// Each step runs only if the one before it succeeded. Until the journal says "rolled back", a
// failure leaves through failUpdate, which moves the journal to "needs attention"; after that the
// journal keeps its phase and only the status and the returned outcome report the trouble.
// start_failure reaches the caller only in the outcome of a rollback that got to its end.
UpdateOutcome Manager::rollbackUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& prepared,
                                      std::string_view cause, const guardianapi::UpdateRequest& request,
                                      const BarrierContext& context, std::string_view start_failure) {
  const std::string safe_cause = safeUpdateCode(cause);
  base::Log("guardian_update_rollback_begin transaction={} cause={}", request.TransactionID, safe_cause);
  // Journaled before the restore touches the install, so a crash partway leaves a journal that
  // names the rollback and its cause.
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseRollingBack, safe_cause)) {
    return failUpdate("update_journal_failed", false, false, journal, request);
  }
  if (auto restored = prepared.Restore(); !restored) {
    base::Log("guardian_update_restore_failed err={}", restored.error().message());
    return failUpdate("update_restore_failed", false, false, journal, request);
  }
  // An empty path leaves the runner's executable as it is.
  if (const std::string previous = prepared.PreviousCoreExecutable(); !previous.empty()) {
    if (!runner_->SetExecutable(previous)) return failUpdate("update_restore_failed", true, false, journal, request);
  }
  if (!barrier_->ReassertBypass(ctx, context)) {
    return failUpdate("barrier_reassert_failed", false, false, journal, request);
  }
  coreVersion_ = request.FromVersion;
  auto started = startUpdateCore(ctx, request.FromVersion);
  if (!started) {
    // The code says that the previous Core failed; when the error is an UpdateError, its own start
    // failure is added to the status, not to the result.
    UpdateOutcome failed = failUpdate("previous_core_health_failed", false, false, journal, request);
    if (const auto* detail = base::As<UpdateError>(started.error())) {
      failed.status = base::Fail(withStartFailure(failed.status.error(), detail->CoreStartFailure));
    }
    return failed;
  }
  if (!acceptUpdateCore(ctx, *started)) {
    return failUpdate(acceptFailureCode("previous_core_accept_failed"), false, false, journal, request);
  }
  // From here failUpdate must not be used: it would overwrite the "rolled back" phase with "needs
  // attention" although the old version is restored and its Core accepted.
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseRolledBack, safe_cause)) {
    return failUpdate("update_journal_failed", false, false, journal, request);
  }
  // Reports "needs attention" with the rolled-back flag set, and leaves the journal alone.
  auto stopped = [&](std::string_view code) {
    return UpdateOutcome{updateResult(request, kPhaseNeedsAttention, false, true), base::Fail(updateError(code))};
  };
  if (auto released = releaseBarrierToCore(ctx); !released) {
    needsAttention("on", "barrier_remove_failed");
    return stopped("barrier_remove_failed");
  }
  if (auto published =
          setProtectedStatus(kPhaseRolledBack, started->process.PID, request.FromVersion, safe_cause);
      !published) {
    (void)failDNSActivation(ctx, "dns_verification_failed", published.error(), started->state);
    return stopped("dns_verification_failed");
  }
  UpdateOutcome done{updateResult(request, kPhaseRolledBack, false, true), base::Ok()};
  done.result.CoreStartFailure = std::string(start_failure);
  // Closing the update can still fail. The result then says "rolled back" while the status carries
  // the error, and the log line shows closed=false.
  done.status = finishUpdate(journalSteps(), journal, prepared, kPhaseRolledBack);
  base::Log("guardian_update_rolled_back transaction={} from={} to={} cause={} closed={}", request.TransactionID,
            request.FromVersion, request.ToVersion, safe_cause, done.status.has_value());
  return done;
}

// Changes neither the install, the Core nor the barrier. The two flags go unchecked into the
// result, so each caller must pass what is true at its point, and the returned status is an error
// even when the journal was saved.
UpdateOutcome Manager::failUpdate(std::string_view code, bool core_activated, bool rolled_back,
                                  Transaction& journal, const guardianapi::UpdateRequest& request) {
  const std::string safe = safeUpdateCode(code);
  // The status below reports the failure even when the journal keeps its previous phase.
  if (auto saved = saveUpdatePhase(journalSteps(), journal, kPhaseNeedsAttention, safe); !saved) {
    base::Log("guardian_update_journal_write_failed phase=needs_attention err={}", saved.error().message());
  }
  needsAttention("on", safe);
  return {updateResult(request, kPhaseNeedsAttention, core_activated, rolled_back), base::Fail(updateError(safe))};
}

}  // namespace trelm::guardian
