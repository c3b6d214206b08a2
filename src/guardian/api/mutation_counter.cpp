/*
 * Counts running changes so a stop can wait for them. Each successful Accept needs one Done. After
 * StopAccepting, whichever call first finds the count at zero sets the final flag and wakes the
 * waiters.
 */
#include "guardian/api/mutation_counter.h"

namespace trelm::guardian {

bool AcceptedMutations::Accept() {
  std::lock_guard lock(counter_mu_);
  if (!accepting_) return false;
  ++active_;
  return true;
}

void AcceptedMutations::Done() {
  {
    std::lock_guard lock(counter_mu_);
    // An extra Done at zero must not wrap the unsigned count.
    if (active_ > 0) --active_;
    if (accepting_ || active_ > 0 || drained_) return;
    drained_ = true;
  }
  drained_cv_.notify_all();
}

void AcceptedMutations::StopAccepting() {
  {
    std::lock_guard lock(counter_mu_);
    accepting_ = false;
    if (active_ > 0 || drained_) return;
    drained_ = true;
  }
  drained_cv_.notify_all();
}

base::Status AcceptedMutations::Wait(const base::Context& ctx) {
  // Taking the mutex before notifying keeps the wake from falling between a waiter's check and its
  // sleep, where it would be lost.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(counter_mu_); }
    drained_cv_.notify_all();
  });
  std::unique_lock lock(counter_mu_);
  drained_cv_.wait(lock, [&] { return drained_ || ctx.Done(); });
  // A finished drain wins even if the context has ended too.
  if (drained_) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error("context ended")));
}

}  // namespace trelm::guardian
