// The reconcile loop's judgement, free of any side effect: which corrective actions would bring
// the machine back to the desired state, what holds them back, and how the loop is paced.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"
#include "guardian/process/process.h"
#include "observe/observed_state.h"

namespace trelm::guardian::reconcile {

using observe::ObservedState;
using tristate::Tristate;

inline constexpr std::string_view kActionStartCore = "start_core";
inline constexpr std::string_view kActionManageDNS = "manage_dns";
inline constexpr std::string_view kActionStopCore = "stop_core";
inline constexpr std::string_view kActionClearOrphanBarrier = "clear_orphan_barrier";
inline constexpr std::string_view kActionRestoreDNS = "restore_dns";

inline constexpr std::string_view kHeldRecoveryBlocked = "recovery_blocked";
inline constexpr std::string_view kHeldPathRecoveryInFlight = "path_recovery_in_flight";
inline constexpr std::string_view kHeldOwnershipUncertain = "ownership_uncertain";
inline constexpr std::string_view kHeldMaintenanceHold = "maintenance_hold";
inline constexpr std::string_view kHeldIntentUnreadable = "intent_unreadable";
inline constexpr std::string_view kHeldMutationBusy = "mutation_busy";

inline constexpr std::chrono::seconds kReconcileBaseInterval{30};
inline constexpr std::chrono::seconds kReconcileMaxInterval{600};
inline constexpr std::chrono::milliseconds kReconcileMutationWait{200};
inline constexpr std::chrono::seconds kReconcileObserveTimeout{5};
inline constexpr std::chrono::seconds kReconcileExecuteTimeout{20};
inline constexpr std::int32_t kMaxReconcileStartCoreAttempts = 5;
inline constexpr std::chrono::seconds kSlowStartCoreRetryInterval{300};
inline constexpr std::chrono::seconds kReconcileWallClockPoll{30};

struct ReconcileInput {
  std::string Desired;
  ObservedState Observed;
  bool RecoveryBlocked = false;
  bool PathRecoveryBusy = false;
  bool OwnershipUncertain = false;
  bool MaintenanceHold = false;
  bool IntentUnreadable = false;
};

struct ReconcileDecision {
  std::vector<std::string> Actions;
  // The hold reason; empty when the decision is not held. A held decision has no actions.
  std::string Held;
  bool operator==(const ReconcileDecision&) const = default;
};

// The first hold reason that applies, in the order of the constants above; empty when none.
std::string HeldBy(const ReconcileInput& input);

// An "unknown" observation never causes an action.
ReconcileDecision Decide(const ReconcileInput& input);

// "on" for the actions that bring protection up, "off" for the others.
std::string_view RequiredDesired(std::string_view action);
bool IsExecutableAction(std::string_view action);
// Only one action runs in a round; the rest wait for later rounds.
std::optional<std::string> FirstExecutableAction(const std::vector<std::string>& actions);

// A skip code, or empty when a start may go ahead: no second Core while one runs, and none
// while the scan cannot prove that none does.
struct StartCoreAdmission {
  std::string code;
  std::string detail;
};
StartCoreAdmission DecideStartCoreAdmission(const std::optional<base::Result<std::vector<Process>>>& scan);

// Five attempts in a row, then one whenever 300 s (wall clock) have passed since the last one.
bool StartCoreBudgetAllows(std::int32_t attempts, std::int64_t last_attempt_ns, base::TimePoint now);

// 30 s after a changed round, doubling per unchanged round up to 600 s.
std::chrono::nanoseconds NextReconcileInterval(std::int64_t unchanged_rounds);
// The base doubled once per consecutive panic, stopping at 600 s.
std::chrono::nanoseconds ReconcilePanicBackoff(std::chrono::nanoseconds base, int consecutive_panics);

}  // namespace trelm::guardian::reconcile
