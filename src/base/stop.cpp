/*
 * Carries a stop from a source to its tokens through one shared state: a flag for those who poll
 * and a list of callbacks for those who sleep. The flag is set before the list is locked, and a
 * Waker checks it under that lock, so each Waker is either run by the request or sees that it came
 * too late.
 */
#include "base/stop.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace trelm::base {

namespace detail {
struct StopState {
  std::atomic<bool> requested{false};
  std::mutex mu;  // guards wakers; held while they run, so a Waker outlives its own call
  std::vector<std::function<void()>*> wakers;
};
}  // namespace detail

bool StopToken::StopRequested() const noexcept {
  return state_ && state_->requested.load(std::memory_order_acquire);
}

bool StopToken::StopPossible() const noexcept { return state_ != nullptr; }

StopToken::Waker::Waker(const StopToken& token, std::function<void()> wake)
    : state_(token.state_), wake_(std::move(wake)) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->requested.load(std::memory_order_acquire)) {
    // Without a state the destructor has nothing to unregister and returns at once.
    state_.reset();
    return;
  }
  state_->wakers.push_back(&wake_);
}

StopToken::Waker::~Waker() {
  if (!state_) return;
  // Waits here while RequestStop runs the callbacks, so a callback must not destroy its own Waker:
  // it would wait for itself.
  std::lock_guard lock(state_->mu);
  std::erase(state_->wakers, &wake_);
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

bool StopSource::RequestStop() noexcept {
  // The exchange lets one caller through, however many threads ask at once, so the callbacks run a
  // single time.
  if (!state_ || state_->requested.exchange(true, std::memory_order_acq_rel)) return false;
  std::lock_guard lock(state_->mu);
  for (auto* wake : state_->wakers) (*wake)();
  state_->wakers.clear();
  return true;
}

bool StopSource::StopRequested() const noexcept {
  return state_ && state_->requested.load(std::memory_order_acquire);
}

}  // namespace trelm::base
