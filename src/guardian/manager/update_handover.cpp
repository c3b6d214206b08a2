// The update hand-over proper: with the mutation slot held, the journal is written before each
// irreversible step, the barrier holds while no Core of the new version protects, the previous
// Core makes way, the new version is swapped in and its Core proven, and protection passes to
// it. Once the previous Core has stopped, any failure before the new one is accepted rolls
// back; what no automatic step can settle stops in needs-attention behind the barrier.
#include "base/duration.h"
#include "base/log.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"
#include "guardian/update/journal.h"
#include "guardian/update/journal_steps.h"
#include "guardian/update/prepared_update.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

constexpr const char* kJournalFailed = "update_journal_failed";

// Stands in for a missing incident reporter, so the journal steps always have one.
class SilentReporter final : public IncidentReporter {
 public:
  void Transition(std::string_view, std::string_view) override {}
  void Record(std::string_view, const IncidentFailure&) override {}
};

}  // namespace

// Built afresh for each call from references. The silent reporter is static so that the reference
// outlives this call, and updates_ must be set, since it is dereferenced without a check.
updateJournal Manager::journalSteps() {
  static SilentReporter silent;
  return updateJournal{.store = *updates_, .clock = clock(), .reporter = reporter_ ? *reporter_ : silent};
}

// Reads the protection state at the moment of the call. Callers that change the status, for
// example through needsAttention, must do so first or the result reports the state before.
guardianapi::UpdateResult Manager::updateResult(const guardianapi::UpdateRequest& request, std::string_view phase,
                                                bool core_activated, bool rolled_back) {
  return guardianapi::UpdateResult{.FromVersion = request.FromVersion,
                                   .ToVersion = request.ToVersion,
                                   .Phase = std::string(phase),
                                   .CoreActivated = core_activated,
                                   .RolledBack = rolled_back,
                                   .ProtectionState = Status().ProtectionState,
                                   .CoreStartFailure = ""};
}

// Passes on just the two DNS codes from the published status and replaces anything else with the
// fallback. It has to run before a later step publishes another error.
std::string Manager::acceptFailureCode(std::string_view fallback) {
  std::string last = Status().LastError;
  if (last == "dns_takeover_failed" || last == "dns_verification_failed") return last;
  return std::string(fallback);
}

// The outcome depends on acceptHealthy alone. After a failure the caller must stop the started
// Core again before it rolls back.
base::Status Manager::acceptUpdateCore(const base::Context& ctx, const StartedUpdateCore& core) {
  if (auto accepted = acceptHealthy(ctx, false, core.process, core.state); !accepted) return accepted;
  // Without the device the barrier still stands in for a crashed Core; the hold only spares
  // the moments until it is back.
  (void)holdCoreDevice(ctx, core.process, core.state);
  return base::Ok();
}

UpdateOutcome Manager::updatePreparedLocked(const base::Context& ctx, PreparedUpdate& prepared,
                                            const guardianapi::UpdateRequest& request,
                                            const BarrierContext& context) {
  // The caller's cancellation is cut off here, so a client that gives up cannot leave the
  // hand-over half done; its own time budget still ends it.
  auto handover = base::WithDeadline(base::WithoutCancel(ctx), clock().Now() + updateHandoverTimeout_);
  // Cancels on every return path, but not before the return value is computed, because a rollback
  // in a return statement still works with this token.
  struct CancelOnReturn {
    base::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{handover.cancel};
  const base::Context& h = handover.ctx;
  base::Log("guardian_update_handover_begin to={} handover_budget={}", request.ToVersion,
            base::Duration(updateHandoverTimeout_));

  // Used while neither barrier nor Core has been touched: the prepared files are discarded through
  // Commit, a failure of that is just logged, and the result keeps the phase in force.
  auto discardAfterJournalFailure = [&] {
    if (auto discarded = prepared.Commit(); !discarded) {
      base::Log("guardian_update_discard_failed err={}", discarded.error().message());
    }
    return UpdateOutcome{updateResult(request, Status().Phase, false, false),
                         base::Fail(updateError(kJournalFailed))};
  };
  const base::TimePoint now = clock().Now();
  Transaction journal{.TransactionID = request.TransactionID,
                      .FromVersion = request.FromVersion,
                      .ToVersion = request.ToVersion,
                      .Phase = kPhasePrepared,
                      .BarrierInstallIntent = false,
                      .AssetDigest = request.AssetSHA256,
                      .SnapshotPath = prepared.SnapshotPath(),
                      .StartedAt = now,
                      .UpdatedAt = now,
                      .LastError = ""};
  if (!updates_->SaveTransaction(ToJson(journal))) return discardAfterJournalFailure();
  // The intent reaches the disk before installBarrier runs. If the process ends in between, the
  // journal tells that a barrier may be standing.
  journal.BarrierInstallIntent = true;
  if (!updates_->SaveTransaction(ToJson(journal))) return discardAfterJournalFailure();

  if (auto installed = installBarrier(h, context); !installed) {
    base::Log("guardian_update_barrier_install_failed err={}", installed.error().message());
    return failUpdate("barrier_install_failed", false, false, journal, request);
  }
  // Intent and phase change in one write. If it fails, the disk still says prepared with the
  // intent set, while the barrier stands and the previous Core is still on record.
  journal.BarrierInstallIntent = false;
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseBarrierActive, "")) {
    needsAttention("on", kJournalFailed);
    return {updateResult(request, kPhaseNeedsAttention, false, false), base::Fail(updateError(kJournalFailed))};
  }
  publishBarrierActive(current_.PID, request.FromVersion);

  if (auto stopped = runner_->Stop(h, current_); !stopped) {
    base::Log("guardian_update_old_core_stop_failed pid={} err={}", current_.PID, stopped.error().message());
    // No rollback here: the previous Core may still run, so current_ keeps its PID and the update
    // stops behind the barrier.
    return failUpdate("old_core_stop_failed", false, false, journal, request);
  }
  current_ = Process{};
  runtime_ = coreapi::RuntimeState{};
  dropCoreDevice("barrier_installed");

  auto rollback = [&](std::string_view cause, std::string_view start_failure = "") {
    return rollbackUpdate(h, journal, prepared, cause, request, context, start_failure);
  };
  if (!barrier_->ReassertBypass(h, context)) return rollback("barrier_reassert_failed");
  // Written before the files change, so an interruption during Activate is found as an activation
  // that may have happened.
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseActivating, "")) return rollback(kJournalFailed);
  if (auto activated = prepared.Activate(); !activated) {
    base::Log("guardian_update_activate_failed err={}", activated.error().message());
    return rollback("update_activate_failed");
  }
  if (const std::string executable = prepared.CoreExecutable(); !executable.empty()) {
    if (!runner_->SetExecutable(executable)) return rollback("update_activate_failed");
  }

  // The start works on a shortened token, while rollback uses h. With 55 s left the start ends at
  // 40 s and the rollback keeps 15 s.
  auto target = reserveRollback(h);
  auto started = startUpdateCore(target.ctx, request.ToVersion);
  target.cancel();
  if (!started) {
    const std::string code = updateErrorCode(started.error()).value_or("new_core_start_failed");
    // The new Core may still be running, and a rollback would start the previous one beside it, so
    // this case stops for attention.
    if (code == "core_ownership_uncertain") return failUpdate(code, false, false, journal, request);
    const auto* detail = base::As<UpdateError>(started.error());
    return rollback(code, detail ? detail->CoreStartFailure : "");
  }
  if (auto accepted = acceptUpdateCore(h, *started); !accepted) {
    // Read before the cleanup and the rollback, which may publish an error of their own.
    const std::string code = acceptFailureCode("new_core_accept_failed");
    if (auto cleaned = cleanupCoreAfterFailedStart(h, started->process, started->state); !cleaned) {
      retainUncertain(started->process, cleaned.error());
      return failUpdate(code, false, false, journal, request);
    }
    current_ = Process{};
    runtime_ = coreapi::RuntimeState{};
    dropCoreDevice("replacement_failed");
    UpdateOutcome back = rollback(code);
    // Protection is back, yet the caller still gets the acceptance failure as an error. A rollback
    // that failed itself keeps its own error.
    if (back.status) back.status = base::Fail(updateError(code));
    return back;
  }
  return commitHandedOver(h, journal, prepared, request, *started);
}

// From here on nothing rolls back: the new Core is accepted, so the failures below report it as
// activated.
UpdateOutcome Manager::commitHandedOver(const base::Context& ctx, Transaction& journal, PreparedUpdate& prepared,
                                        const guardianapi::UpdateRequest& request, const StartedUpdateCore& core) {
  auto stopped = [&](std::string_view code) {
    return UpdateOutcome{updateResult(request, kPhaseNeedsAttention, true, false),
                         base::Fail(updateError(code))};
  };
  // Set ahead of the journal write, because the new Core is the one running even if that write
  // fails.
  coreVersion_ = request.ToVersion;
  if (!saveUpdatePhase(journalSteps(), journal, kPhaseCommitted, "")) {
    needsAttention("on", kJournalFailed);
    return stopped(kJournalFailed);
  }
  if (auto released = releaseBarrierToCore(ctx); !released) {
    needsAttention("on", "barrier_remove_failed");
    return stopped("barrier_remove_failed");
  }
  if (auto published = setProtectedStatus(kPhaseCommitted, core.process.PID, request.ToVersion, ""); !published) {
    (void)failDNSActivation(ctx, "dns_verification_failed", published.error(), core.state);
    return stopped("dns_verification_failed");
  }
  // The result is fixed before the update is closed. A failed receipt or journal removal shows in
  // the status alone, with phase "committed" and protection unchanged.
  UpdateOutcome done{updateResult(request, kPhaseCommitted, true, false), base::Ok()};
  done.status = finishUpdate(journalSteps(), journal, prepared, kPhaseCommitted);
  base::Log("guardian_update_committed transaction={} from={} to={} closed={}", request.TransactionID,
            request.FromVersion, request.ToVersion, done.status.has_value());
  return done;
}

}  // namespace trelm::guardian
