/*
 * Turns one observation and the current intent into the corrective actions of a round, and
 * supplies the rules the executor applies before it acts. Decide asks HeldBy first, so a hold
 * yields a reason and no actions; otherwise it compares the desired state with the observed one.
 * FirstExecutableAction then picks from that list, and RequiredDesired lets the executor check the
 * pick against a freshly read intent. The functions keep no state, so attempts, times and counts
 * come in as arguments.
 */
#include "guardian/reconcile/decision.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/backoff.h"

namespace trelm::guardian::reconcile {

std::string HeldBy(const ReconcileInput& input) {
  if (input.RecoveryBlocked) return std::string(kHeldRecoveryBlocked);
  if (input.PathRecoveryBusy) return std::string(kHeldPathRecoveryInFlight);
  if (input.OwnershipUncertain) return std::string(kHeldOwnershipUncertain);
  if (input.MaintenanceHold) return std::string(kHeldMaintenanceHold);
  if (input.IntentUnreadable) return std::string(kHeldIntentUnreadable);
  return {};
}

ReconcileDecision Decide(const ReconcileInput& input) {
  ReconcileDecision decision;
  decision.Held = HeldBy(input);
  if (!decision.Held.empty()) return decision;
  const ObservedState& seen = input.Observed;
  if (input.Desired == "on") {
    // DNS is looked at once the Core is known to be up: with both False the round asks for
    // start_core alone, and manage_dns is left to a later round.
    if (seen.CoreSocket == Tristate::False) {
      decision.Actions.emplace_back(kActionStartCore);
    } else if (seen.CoreSocket == Tristate::True && seen.DNSManaged == Tristate::False) {
      decision.Actions.emplace_back(kActionManageDNS);
    }
  } else if (input.Desired == "off") {
    // These three tests are independent, so all three actions can be listed, but stop_core is not
    // executable: with everything True, FirstExecutableAction passes over it and returns
    // clear_orphan_barrier.
    if (seen.CoreSocket == Tristate::True) decision.Actions.emplace_back(kActionStopCore);
    if (seen.BarrierPresent == Tristate::True) decision.Actions.emplace_back(kActionClearOrphanBarrier);
    if (seen.DNSManaged == Tristate::True) decision.Actions.emplace_back(kActionRestoreDNS);
  }
  return decision;
}

std::string_view RequiredDesired(std::string_view action) {
  return action == kActionStartCore || action == kActionManageDNS ? "on" : "off";
}

bool IsExecutableAction(std::string_view action) {
  return action == kActionRestoreDNS || action == kActionManageDNS ||
         action == kActionClearOrphanBarrier || action == kActionStartCore;
}

std::optional<std::string> FirstExecutableAction(const std::vector<std::string>& actions) {
  auto found = std::ranges::find_if(actions, [](const std::string& a) { return IsExecutableAction(a); });
  if (found == actions.end()) return std::nullopt;
  return *found;
}

StartCoreAdmission DecideStartCoreAdmission(const std::optional<base::Result<std::vector<Process>>>& scan) {
  if (!scan) return {.code = "core_scan_failed", .detail = ""};
  if (!scan->has_value()) return {.code = "core_scan_failed", .detail = scan->error().message()};
  const std::vector<Process>& cores = **scan;
  if (cores.empty()) return {};
  return {.code = "core_process_present",
          .detail = fmt::format("cores={} first_pid={}", cores.size(), cores.front().PID)};
}

bool StartCoreBudgetAllows(std::int32_t attempts, std::int64_t last_attempt_ns,
                           base::TimePoint now) {
  // The first five attempts ignore the time. After them the gap to the last attempt decides, and a
  // wall clock set back makes that gap negative, which refuses the start until the clock has
  // caught up.
  if (attempts < kMaxReconcileStartCoreAttempts) return true;
  const base::TimePoint last{std::chrono::nanoseconds(last_attempt_ns)};
  return now - last >= kSlowStartCoreRetryInterval;
}

std::chrono::nanoseconds NextReconcileInterval(std::int64_t unchanged_rounds) {
  return base::DoubledUpTo(kReconcileBaseInterval, unchanged_rounds, kReconcileMaxInterval);
}

std::chrono::nanoseconds ReconcilePanicBackoff(std::chrono::nanoseconds base, int consecutive_panics) {
  // A base at or over the cap is kept, so 900 s stays 900 s, while 400 s after one panic becomes
  // 600 s.
  if (base >= kReconcileMaxInterval) return base;
  return base::DoubledUpTo(base, consecutive_panics, kReconcileMaxInterval);
}

}  // namespace trelm::guardian::reconcile
