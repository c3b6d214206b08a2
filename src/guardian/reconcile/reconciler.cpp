/*
 * Drives the machine toward the desired state, one round after another. A round observes, decides
 * through ReconcileOnce, executes at most one action, and then records a report whose likeness to
 * the previous one sets the next interval. The mutation slot is taken twice, briefly to read the
 * fences for the decision and again around the action, so everything that could have changed in
 * between is read afresh before acting. Start attempts and their last time live in the target, not
 * here. An exception ends its round but not the loop.
 */
#include "guardian/reconcile/reconciler.h"

#include <exception>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crash_text.h"
#include "base/defer.h"
#include "base/log.h"

namespace trelm::guardian::reconcile {

namespace {

// The record carries a short code in Error, while the detail goes to the log alone.
// SameReconcileRound compares records, so a changing message or PID in the detail does not make a
// round count as changed.
Execution Outcome(const std::string& action, std::string_view outcome, std::string error, std::string detail = {}) {
  return {.record = {.Action = action, .Outcome = std::string(outcome), .Error = std::move(error)},
          .detail = std::move(detail)};
}

Execution Skipped(const std::string& action, std::string code, std::string detail = {}) {
  return Outcome(action, "skipped", std::move(code), std::move(detail));
}

Execution FromStatus(const std::string& action, const base::Status& status) {
  if (status) return Outcome(action, "ok", "");
  return Outcome(action, "failed", "execute_failed", status.error().message());
}

}  // namespace

bool SameReconcileRound(const guardianapi::ReconcileReport& a, const guardianapi::ReconcileReport& b) {
  if (a.Held != b.Held || a.Actions != b.Actions) return false;
  if (!(a.CoreScan == b.CoreScan) || a.Unobservable != b.Unobservable) return false;
  // Whether both rounds executed something is settled first, because the next line dereferences
  // both pointers. The contents are compared there, as each round allocates its own record.
  if ((a.Executed == nullptr) != (b.Executed == nullptr)) return false;
  return a.Executed == nullptr || *a.Executed == *b.Executed;
}

std::string FormatReconcileActions(const std::vector<std::string>& actions) {
  return actions.empty() ? "none" : fmt::format("{}", fmt::join(actions, ","));
}

std::string FormatHeld(const std::string& held) { return held.empty() ? "none" : held; }
std::string FormatExecutionError(const std::string& error) { return error.empty() ? "none" : error; }

// A measured count of 0 prints as "0", which keeps it apart from a scan that gave no answer,
// printed for example as "unmeasured:unknown".
std::string FormatCoreScan(const guardianapi::ReconcileCoreScan& scan) {
  if (scan.Measured) return fmt::format("{}", scan.Cores);
  return "unmeasured:" + (scan.Reason.empty() ? std::string("unknown") : scan.Reason);
}

std::string FormatObserved(const ObservedState& observed) {
  std::string text = fmt::format("capture={} barrier={} dns={} core_socket={} tunnel={}",
                                 tristate::String(observed.CaptureOK), tristate::String(observed.BarrierPresent),
                                 tristate::String(observed.DNSManaged), tristate::String(observed.CoreSocket),
                                 tristate::String(observed.TunnelHealthy));
  // This list can name items that have no field in the text above, such as direct_egress, and is
  // left out when empty.
  const std::vector<std::string> unobservable = observe::UnobservableItems(observed);
  if (!unobservable.empty()) text += fmt::format(" unobservable={}", fmt::join(unobservable, ","));
  return text;
}

// The target and the wake signal are held by reference, so both must outlive the Reconciler.
Reconciler::Reconciler(ReconcilePort& target, WakeSignal& wake, WaitClocks clocks, std::chrono::nanoseconds wall_clock_poll)
    : target_(target), wake_(wake), clocks_(std::move(clocks)), poll_(wall_clock_poll) {
  // The callback captures the signal itself and not this object, and stays registered until the
  // destructor replaces it with an empty one.
  target_.OnWake([&wake] { wake.Wake(); });
}

Reconciler::~Reconciler() { target_.OnWake({}); }

void Reconciler::Run(const base::Context& ctx, const Observation& observe) {
  RunWithPacing(ctx, observe, NextReconcileInterval);
}

// The outer loop turns once per completed round, the inner one once per try of that round. A try
// that throws leaves previous as it was and raises the panic count, so with a 30 s pace the waits
// run 30 s, 60 s, 120 s until a round completes. The wait comes first, so even the first round
// follows a full interval unless a wake cuts it short.
void Reconciler::RunWithPacing(const base::Context& ctx, const Observation& observe, const Pacing& pacing) {
  guardianapi::ReconcileReport previous;
  for (;;) {
    int consecutive_panics = 0;
    for (;;) {
      const std::chrono::nanoseconds interval = ReconcilePanicBackoff(pacing(previous.UnchangedRounds), consecutive_panics);
      const WaitOutcome waited = WaitReconcileIntervalWithClock(ctx, interval, wake_, clocks_, poll_);
      if (!waited.ok) return;
      // A wake restarts the pace, but the panic count stays. If the woken round then finds the
      // same as before, its count becomes 1 and the next wait is 60 s.
      if (waited.woken) previous.UnchangedRounds = 0;
      RoundResult result = RunRound(ctx, observe, previous, consecutive_panics);
      if (result.panicked) {
        ++consecutive_panics;
        continue;
      }
      if (result.stop) return;
      previous = std::move(result.round);
      break;
    }
  }
}

// Catches whatever a round throws and reports it as panicked. The empty round returned then must
// not replace the caller's previous one, and effects the round had before the throw are not
// undone.
RoundResult Reconciler::RunRound(const base::Context& ctx, const Observation& observe,
                                 const guardianapi::ReconcileReport& previous, int consecutive_panics) {
  try {
    bool stop = false;
    guardianapi::ReconcileReport round = Round(ctx, observe, previous, stop);
    return {.round = std::move(round), .stop = stop, .panicked = false};
  } catch (...) {
    base::Log("guardian_reconcile_round_panicked consecutive={} recovered={}\n{}", consecutive_panics + 1,
              base::ThrownValue(std::current_exception()), base::CurrentStack());
    return {.round = {}, .stop = false, .panicked = true};
  }
}

guardianapi::ReconcileReport Reconciler::Round(const base::Context& ctx, const Observation& observe,
                                               const guardianapi::ReconcileReport& previous, bool& stop) {
  ObservedState observed;
  {
    auto [observe_ctx, cancel] = base::WithTimeout(ctx, kReconcileObserveTimeout);
    // Deferred, so the deadline's timer is released even when the observation throws.
    base::Defer end_observation([&cancel] { cancel(); });
    observed = observe(observe_ctx);
  }
  // This asks the loop's own context, not the observation's. An observation that merely ran out of
  // its 5 s is still judged, while one cut short because the loop is ending is dropped without a
  // decision or a report.
  if (ctx.Done()) {
    stop = true;
    return {};
  }
  guardianapi::ReconcileReport round;
  round.Unobservable = observe::UnobservableItems(observed);
  round.CoreScan = target_.MeasureRunningCores();
  target_.RecordThroughputObservation(observed);
  ReconcileDecision decision = ReconcileOnce(ctx, observed);
  // Execution reads the decision, so it has to come before the moves below empty it.
  if (auto executed = ExecuteReconcileAction(ctx, decision)) {
    round.Executed = std::make_shared<const guardianapi::ReconcileExecution>(std::move(*executed));
  }
  round.Actions = std::move(decision.Actions);
  round.Held = std::move(decision.Held);
  // The comparison needs Executed, Actions and Held in place, so it comes after all of them are
  // set. The count must also be in the report before it is recorded.
  round.UnchangedRounds = SameReconcileRound(previous, round) ? previous.UnchangedRounds + 1 : 0;
  target_.RecordReconcileRound(round);
  if (round.UnchangedRounds == 0) {
    base::Log("guardian_reconcile_would actions={} held={} core_scan={} observed={}",
              FormatReconcileActions(round.Actions), FormatHeld(round.Held), FormatCoreScan(round.CoreScan),
              FormatObserved(observed));
  }
  return round;
}

ReconcileDecision Reconciler::ReconcileOnce(const base::Context& ctx, const ObservedState& observed) {
  // A Core seen up gives the start budget back in full. The last attempt's time can stay, since
  // StartCoreBudgetAllows ignores it below five attempts.
  if (observed.CoreSocket == Tristate::True) target_.StartCoreAttempts().store(0);
  // Called before PathRecoveryBusy is read, so that whatever it retires can already count in this
  // round.
  target_.RetireContradictedPathRecovery(observed);
  ReconcileInput input;
  input.Observed = observed;
  input.PathRecoveryBusy = target_.PathRecoveryBusy();
  if (auto snapshot = target_.LoadIntentSnapshot(clocks_.wall())) {
    input.Desired = snapshot->Desired;
    input.MaintenanceHold = snapshot->HoldArmed;
  } else {
    input.IntentUnreadable = true;
  }
  // A round that is held anyway does not take the slot. As a result the fences stay false, and a
  // maintenance hold is reported as maintenance_hold even while recovery is blocked, although
  // HeldBy ranks recovery_blocked higher. A barrier is not handed over in such a round either.
  if (!input.PathRecoveryBusy && !input.MaintenanceHold && !input.IntentUnreadable) {
    std::optional<Fences> fences = ReadMutationFences(ctx, observed);
    if (!fences) return {.Actions = {}, .Held = std::string(kHeldMutationBusy)};
    input.RecoveryBlocked = fences->recovery_blocked;
    input.OwnershipUncertain = fences->ownership_uncertain;
  }
  return Decide(input);
}

std::optional<Reconciler::Fences> Reconciler::ReadMutationFences(const base::Context& ctx,
                                                                 const ObservedState& observed) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, kReconcileMutationWait);
  auto slot = target_.AcquireMutation(wait_ctx);
  // The 200 ms limit covers the wait for the slot alone. The work under the slot derives its own
  // deadline from ctx.
  cancel();
  if (!slot) return std::nullopt;
  // An Unknown barrier is not handed over.
  if (observed.BarrierPresent == Tristate::True) {
    auto [hold_ctx, end_hold] = base::WithTimeout(ctx, kReconcileExecuteTimeout);
    (*slot)->HoldLeftBarrier(hold_ctx);
    end_hold();
  }
  // Read while the slot is still held and after any barrier was handed over. The values are a
  // snapshot: the slot is given up on return, which is why ExecuteUnderMutationSlot reads them
  // again.
  return Fences{.recovery_blocked = (*slot)->RecoveryBlocked(), .ownership_uncertain = (*slot)->OwnershipUncertain()};
}

std::optional<guardianapi::ReconcileExecution> Reconciler::ExecuteReconcileAction(const base::Context& ctx,
                                                                                  const ReconcileDecision& decision) {
  if (!decision.Held.empty()) return std::nullopt;
  std::optional<std::string> action = FirstExecutableAction(decision.Actions);
  if (!action) return std::nullopt;
  Execution execution = ExecuteUnderMutationSlot(ctx, *action);
  base::Log("guardian_reconcile_executed action={} outcome={} code={} detail={}", execution.record.Action,
            execution.record.Outcome, FormatExecutionError(execution.record.Error),
            execution.detail.empty() ? "none" : execution.detail);
  return execution.record;
}

// Repeats the decision's checks with the slot held through to the end of the action. A refusal is
// a skipped execution with its code, so the report shows the action was wanted and why it did not
// run.
Execution Reconciler::ExecuteUnderMutationSlot(const base::Context& ctx, const std::string& action) {
  std::unique_ptr<ReconcileSlot> slot;
  {
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, kReconcileMutationWait);
    auto acquired = target_.AcquireMutation(wait_ctx);
    cancel();
    if (!acquired) return Skipped(action, std::string(kHeldMutationBusy));
    slot = std::move(*acquired);
  }
  ReconcileInput fences;
  fences.PathRecoveryBusy = target_.PathRecoveryBusy();
  fences.RecoveryBlocked = slot->RecoveryBlocked();
  fences.OwnershipUncertain = slot->OwnershipUncertain();
  std::string desired;
  if (auto snapshot = target_.LoadIntentSnapshot(clocks_.wall())) {
    desired = snapshot->Desired;
    fences.MaintenanceHold = snapshot->HoldArmed;
  } else {
    fences.IntentUnreadable = true;
  }
  // This must come before the desired state is compared: with an unreadable intent desired is
  // empty, and the skip would otherwise read preconditions_changed instead of intent_unreadable.
  if (std::string held = HeldBy(fences); !held.empty()) return Skipped(action, std::move(held));
  // A start_core decided under "on" is dropped here if the intent has turned to "off" since.
  if (desired != RequiredDesired(action)) return Skipped(action, "preconditions_changed");
  if (action == kActionStartCore) return ExecuteStartCore(ctx, *slot);

  auto [run_ctx, cancel] = base::WithTimeout(ctx, kReconcileExecuteTimeout);
  base::Status status;
  if (action == kActionRestoreDNS) {
    status = slot->RestoreDNS(run_ctx);
  } else if (action == kActionClearOrphanBarrier) {
    // Of the actions IsExecutableAction admits, manage_dns is the one left for the final branch. A
    // newly admitted action needs a branch of its own, or it would run as manage_dns.
    status = slot->ClearOrphanBarrier(run_ctx);
  } else {
    status = slot->ReconcileManageDNS(run_ctx);
  }
  cancel();
  return FromStatus(action, status);
}

Execution Reconciler::ExecuteStartCore(const base::Context& ctx, ReconcileSlot& slot) {
  const std::string action(kActionStartCore);
  // One reading serves both the budget check and the stored attempt time, so the next 300 s gap is
  // measured from the moment this attempt was judged.
  const base::Clock::TimePoint now = clocks_.wall();
  std::atomic<std::int32_t>& attempts = target_.StartCoreAttempts();
  std::atomic<std::int64_t>& last_attempt = target_.LastStartCoreAttempt();
  if (!StartCoreBudgetAllows(attempts.load(), last_attempt.load(), now)) {
    return Skipped(action, "start_core_exhausted");
  }
  StartCoreAdmission admission = DecideStartCoreAdmission(target_.ScanForStartCore());
  // A refused admission returns before the count below, so finding a Core already running does not
  // spend the budget.
  if (!admission.code.empty()) return Skipped(action, std::move(admission.code), std::move(admission.detail));
  // Counted before the attempt, so a start that never returns still spends the budget.
  attempts.fetch_add(1);
  last_attempt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  // A start runs under the target's restart timeout, not the 20 s that bounds the other actions.
  auto [start_ctx, cancel] = base::WithTimeout(ctx, target_.RestartTimeout());
  base::Status status = slot.StartCoreWithBarrierRelease(start_ctx);
  cancel();
  return FromStatus(action, status);
}

}  // namespace trelm::guardian::reconcile
