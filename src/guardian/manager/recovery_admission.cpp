#include "guardian/manager/recovery_admission.h"

#include <memory>

namespace trelm::guardian {

RecoveryAdmission::RecoveryAdmission(const base::Context& parent) : admission_(base::WithCancel(parent)) {}

std::optional<RecoveryAdmission::Admitted> RecoveryAdmission::Admit() {
  std::lock_guard lock(mu_);
  if (!accepting_) return std::nullopt;
  ++active_;
  auto [ctx, cancel] = base::WithCancel(admission_.ctx);
  auto once = std::make_shared<std::once_flag>();
  return Admitted{.ctx = ctx, .done = [this, cancel, once] {
                    std::call_once(*once, [&] {
                      cancel();
                      Finish();
                    });
                  }};
}

void RecoveryAdmission::Finish() {
  {
    std::lock_guard lock(mu_);
    const bool last = active_ == 1;
    --active_;
    if (accepting_ || !last || closed_) return;
    closed_ = true;
  }
  drained_changed_.notify_all();
}

void RecoveryAdmission::BeginShutdown() {
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  // Outside the lock: a recovery may answer its context's end by finishing at once.
  admission_.cancel();
  {
    std::lock_guard lock(mu_);
    if (active_ != 0 || closed_) return;
    closed_ = true;
  }
  drained_changed_.notify_all();
}

base::Status RecoveryAdmission::WaitForRecoveries(const base::Context& ctx) {
  base::DoneRegistration on_done = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    drained_changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  drained_changed_.wait(lock, [&] { return closed_ || ctx.Done(); });
  if (closed_) return base::Ok();
  return base::Fail(*ctx.Err());
}

}  // namespace trelm::guardian
