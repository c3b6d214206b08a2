// When memory the flows freed goes back to the system. Handing it back and taking it again
// costs page faults and cross-CPU flushes, so it waits while new flows keep coming (they
// reuse it) and goes once they pause, at most once per interval; under a steady stream of
// new flows it still goes after the longest deferral.
#pragma once

#include <chrono>

namespace trelm::tun {

class TrimSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TrimSchedule(Clock::duration interval, Clock::duration longest_deferral)
      : interval_(interval), longest_deferral_(longest_deferral) {}

  // Once per tick: whether flows (or the stack's connections) ended and whether new flows
  // opened since the last tick. True when the memory should go back now.
  bool Due(Clock::time_point now, bool ended, bool opened) {
    if (ended && !owed_) {
      owed_ = true;
      owed_since_ = now;
    }
    if (!owed_ || now - last_ < interval_) return false;
    if (opened && now - owed_since_ < longest_deferral_) return false;
    owed_ = false;
    last_ = now;
    return true;
  }
  // Memory is waiting to go back: the ticks must go on until it has.
  bool Owed() const { return owed_; }

 private:
  Clock::duration interval_;
  Clock::duration longest_deferral_;
  Clock::time_point last_{};
  Clock::time_point owed_since_{};
  bool owed_ = false;
};

}  // namespace trelm::tun
