/*
 * Counts the recoveries in flight and lets shutdown wait until none is left. Admission raises the
 * count under recoveryMu_ and hands out a closure that cancels the recovery's context and then
 * lowers the count. The drained state is set once, by whichever comes last: the stop of admission
 * or the end of the final recovery. Waiting therefore succeeds only after BeginRecoveryShutdown;
 * before that, even a count of zero does not end the wait.
 */
#include "guardian/manager/manager.h"

namespace trelm::guardian {

std::optional<Manager::AdmittedRecovery> Manager::admitRecovery() {
  std::lock_guard lock(recoveryMu_);
  if (!recoveryAccepting_) return std::nullopt;
  ++recoveryActive_;
  auto recovery = base::WithCancel(recoveryContext_);
  return AdmittedRecovery{recovery.ctx, [this, cancel = recovery.cancel] {
                            cancel();
                            finishRecovery();
                          }};
}

void Manager::finishRecovery() {
  std::lock_guard lock(recoveryMu_);
  bool last = recoveryActive_ == 1;
  --recoveryActive_;
  if (!recoveryAccepting_ && last && !recoveryClosed_) {
    recoveryClosed_ = true;
    recoveryDrainedCv_.notify_all();
  }
}

void Manager::BeginRecoveryShutdown() {
  std::lock_guard lock(recoveryMu_);
  recoveryAccepting_ = false;
  cancelRecovery_();
  if (recoveryActive_ == 0 && !recoveryClosed_) {
    recoveryClosed_ = true;
    recoveryDrainedCv_.notify_all();
  }
}

base::Status Manager::WaitForRecoveries(const base::Context& ctx) {
  // Registered before recoveryMu_ is locked below, as the callback takes the same mutex. Taking it
  // before the notify keeps a wake from slipping in between the waiter's check and its sleep.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(recoveryMu_);
    recoveryDrainedCv_.notify_all();
  });
  std::unique_lock lock(recoveryMu_);
  recoveryDrainedCv_.wait(lock, [&] { return recoveryClosed_ || ctx.Done(); });
  // A finished drain wins over a context that ended at the same time.
  if (recoveryClosed_) return base::Ok();
  return base::Fail(*ctx.Err());
}

}  // namespace trelm::guardian
