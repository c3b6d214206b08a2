// A condition variable whose waits also end when a stop is requested. It keeps a mutex of
// its own, taken by every notify and by a waiter between its last look at the stop and
// its sleep, so a stop requested in that gap still wakes it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/stop.h"

namespace trelm::base {

class StopCondition {
 public:
  void NotifyOne() {
    std::lock_guard inner(mu_);
    cv_.notify_one();
  }
  void NotifyAll() {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  }

  // `lock` is held around every call of `pred`, as with std::condition_variable.
  template <typename Lock, typename Pred>
  void Wait(Lock& lock, Pred pred) {
    while (!pred()) Sleep(lock, StopToken());
  }

  // True once `pred` holds; false when a stop was requested first.
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, const StopToken& stop, Pred pred) {
    StopToken::Waker wake(stop, [this] { NotifyAll(); });
    while (!pred()) {
      if (!Sleep(lock, stop)) return false;
    }
    return true;
  }

 private:
  // False, without sleeping, when a stop was requested.
  template <typename Lock>
  bool Sleep(Lock& lock, const StopToken& stop) {
    std::unique_lock inner(mu_);
    if (stop.StopRequested()) return false;
    lock.unlock();
    cv_.wait(inner);
    // The caller's lock comes second: a notifier may hold it while it takes ours.
    inner.unlock();
    lock.lock();
    return true;
  }

  std::mutex mu_;  // taken after the caller's lock, never before
  std::condition_variable cv_;
};

}  // namespace trelm::base
