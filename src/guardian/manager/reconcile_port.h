// What the protection manager offers the reconcile loop. Every corrective action is offered
// only through a held mutation slot, so no action can run beside another protection change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardian/process/process.h"
#include "observe/observed_state.h"
#include "guardian/store/store.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

using observe::ObservedState;

// The mutation slot while held; released when destroyed.
class ReconcileSlot {
 public:
  virtual ~ReconcileSlot() = default;
  // The startup recovery or an update needing attention refuses changes.
  virtual bool RecoveryBlocked() = 0;
  // The current Core is marked uncertain by the ownership latch.
  virtual bool OwnershipUncertain() = 0;
  virtual base::Status RestoreDNS(const base::Context& ctx) = 0;
  virtual base::Status ClearOrphanBarrier(const base::Context& ctx) = 0;
  // The round saw a barrier in the table: one that no owner holds is taken as the manager's own
  // while protection is wanted.
  virtual void HoldLeftBarrier(const base::Context& ctx) = 0;
  virtual base::Status ReconcileManageDNS(const base::Context& ctx) = 0;
  // Installs the barrier, spawns the Core, waits for its health and hands it the barrier.
  virtual base::Status StartCoreWithBarrierRelease(const base::Context& ctx) = 0;
};

class ReconcilePort {
 public:
  virtual ~ReconcilePort() = default;
  // Fails when the slot was not had before ctx ended.
  virtual base::Result<std::unique_ptr<ReconcileSlot>> AcquireMutation(const base::Context& ctx) = 0;
  virtual base::Result<IntentSnapshot> LoadIntentSnapshot(base::Clock::TimePoint now) = 0;
  // A network path recovery runs, or a path-recovery fence is open.
  virtual bool PathRecoveryBusy() = 0;
  virtual void RetireContradictedPathRecovery(const ObservedState& observed) = 0;
  // The Cores running; nothing when this runner cannot scan.
  virtual std::optional<base::Result<std::vector<Process>>> ScanForStartCore() = 0;
  // The count of running Cores for the round's report (faults contained).
  virtual guardianapi::ReconcileCoreScan MeasureRunningCores() = 0;
  virtual void RecordThroughputObservation(const ObservedState& observed) = 0;
  // The round as the status publishes it; the manager stamps the time it records it at.
  virtual void RecordReconcileRound(guardianapi::ReconcileReport report) = 0;
  // The start budget: attempts in a row, and the wall time of the last one in nanoseconds since
  // 1970. Atomic because a user turning protection on resets the count from a request task.
  virtual std::atomic<std::int32_t>& StartCoreAttempts() = 0;
  virtual std::atomic<std::int64_t>& LastStartCoreAttempt() = 0;
  virtual std::chrono::nanoseconds RestartTimeout() = 0;
  // Called on every wake of the loop (after a successful on or off request); empty to stop.
  virtual void OnWake(std::function<void()> wake) = 0;
};

}  // namespace trelm::guardian
