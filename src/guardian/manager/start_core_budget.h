// How many times in a row the reconcile loop may start a Core before it slows down: five
// attempts, then one whenever 300 s (wall clock) have passed since the previous one. The
// counter is atomic because a user turning protection on resets it from a request task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trelm::guardian {

class StartCoreBudget {
 public:
  static constexpr std::int32_t kMaxAttempts = 5;
  static constexpr std::chrono::seconds kSlowRetryInterval{300};

  using TimePoint = std::chrono::system_clock::time_point;

  bool Allowed(TimePoint now) const {
    if (attempts_.load() < kMaxAttempts) return true;
    return now - TimePoint(std::chrono::nanoseconds(last_attempt_ns_.load())) >= kSlowRetryInterval;
  }
  // Counted before the attempt, so a start that never returns still spends the budget.
  void Spend(TimePoint now) {
    attempts_.fetch_add(1);
    last_attempt_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  }
  void Reset() { attempts_.store(0); }
  std::int32_t Attempts() const { return attempts_.load(); }

 private:
  std::atomic<std::int32_t> attempts_{0};
  std::atomic<std::int64_t> last_attempt_ns_{0};
};

}  // namespace trelm::guardian
