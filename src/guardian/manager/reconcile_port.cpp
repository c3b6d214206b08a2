// The manager as the reconcile loop sees it: the fences it reads and the actions it may run,
// each action only while the mutation slot is held.
#include "guardian/manager/manager.h"

namespace trelm::guardian {

// Stands for the held mutation slot: it is created only after acquireMutation succeeded, and its
// destruction gives the slot back. It reads the manager's fields without a lock of its own, so it
// must not be kept beyond the round's changes, nor outlive the manager.
class Manager::ReconcileSlotHold final : public ReconcileSlot {
 public:
  explicit ReconcileSlotHold(Manager& m) : m_(m) {}
  ~ReconcileSlotHold() override { m_.releaseMutation(); }
  bool RecoveryBlocked() override { return m_.recoveryBlocked_ || m_.updateAttentionBlocked_; }
  bool OwnershipUncertain() override { return m_.current_.Uncertain; }
  base::Status RestoreDNS(const base::Context& ctx) override { return m_.restoreDNS(ctx); }
  base::Status ClearOrphanBarrier(const base::Context& ctx) override { return m_.clearOrphanBarrier_(ctx); }
  void HoldLeftBarrier(const base::Context& ctx) override { m_.holdLeftBarrierForRound(ctx); }
  base::Status ReconcileManageDNS(const base::Context& ctx) override { return m_.reconcileManageDNS(ctx); }
  base::Status StartCoreWithBarrierRelease(const base::Context& ctx) override {
    // The loop needs only success or failure, so the started Core's runtime state is dropped here.
    auto started = m_.startCoreLockedWithBarrierRelease(ctx, true);
    if (!started) return base::Fail(started.error());
    return base::Ok();
  }

 private:
  Manager& m_;
};

// Forwards the loop's calls to the manager by reference, so the manager must outlive it, and so
// must any use of the atomics it hands out.
class Manager::ReconcileAccess final : public ReconcilePort {
 public:
  explicit ReconcileAccess(Manager& m) : m_(m) {}
  // Clears the wake hook, so that the manager does not keep a callback into a loop that has gone.
  ~ReconcileAccess() override { OnWake({}); }

  base::Result<std::unique_ptr<ReconcileSlot>> AcquireMutation(const base::Context& ctx) override {
    // The hold is made only after success; made earlier, a failed acquire would release a slot
    // that was never taken.
    if (auto acquired = m_.acquireMutation(ctx); !acquired) return base::Fail(acquired.error());
    return std::make_unique<ReconcileSlotHold>(m_);
  }
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::Clock::TimePoint now) override {
    return m_.loadIntentSnapshot(now);
  }
  bool PathRecoveryBusy() override { return m_.pathRecoveryBusy(); }
  void RetireContradictedPathRecovery(const ObservedState& observed) override {
    m_.retireContradictedPathRecovery(observed);
  }
  std::optional<base::Result<std::vector<Process>>> ScanForStartCore() override {
    // No scanner gives an empty optional, while a scan that failed gives an optional holding an
    // error, so the loop can tell the two apart.
    if (!m_.scanner_) return std::nullopt;
    return m_.scanner_->ScanRunningObserved();
  }
  guardianapi::ReconcileCoreScan MeasureRunningCores() override { return m_.measureRunningCores(); }
  void RecordThroughputObservation(const ObservedState&) override {
    if (m_.throughput_) m_.throughput_();
  }
  void RecordReconcileRound(guardianapi::ReconcileReport report) override {
    m_.recordReconcileRound(std::move(report));
  }
  std::atomic<std::int32_t>& StartCoreAttempts() override { return m_.startCoreAttempts_; }
  std::atomic<std::int64_t>& LastStartCoreAttempt() override { return m_.lastStartCoreAttempt_; }
  std::chrono::nanoseconds RestartTimeout() override { return m_.restartTimeout_; }
  void OnWake(std::function<void()> wake) override {
    // The hook is replaced under its own mutex, not under the mutation slot, so it can be set or
    // cleared while a change is running.
    std::lock_guard lock(m_.reconcile_wake_mu_);
    m_.reconcile_wake_hook_ = std::move(wake);
  }

 private:
  Manager& m_;
};

std::unique_ptr<ReconcilePort> Manager::ReconcilePortForLoop() { return std::make_unique<ReconcileAccess>(*this); }

}  // namespace trelm::guardian
