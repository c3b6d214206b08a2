/*
 * Holds the due times as plain values, with no clock or thread of its own: the caller passes in
 * the time. It waits until Next, then calls Take, which clears or moves on what is due. Notices
 * and stream changes shift the times, so Next is asked again after them.
 */
#include "guardian/underlay/schedule.h"

#include <algorithm>

namespace trelm::guardian::underlay {

Duration NextNetworkObserverBackoff(Duration current, Duration max) {
  // Comparing with half the largest value comes before the doubling, which could overflow
  // otherwise.
  if (current >= max || current > Duration::max() / 2) return max;
  const Duration doubled = current * 2;
  return doubled > max ? max : doubled;
}

ObserverSchedule::ObserverSchedule(ObserverTimings timings, TimePoint now)
    : timings_(timings),
      check_due_(now + timings.generationInterval),
      retry_delay_(timings.retryInitial) {}

void ObserverSchedule::Notified(TimePoint now) {
  retry_delay_ = timings_.retryInitial;
  // A pending quiet window means the burst goes on, so its start stays. With changes every 500 ms
  // from 1000 ms, the one at 5500 is due at min(6500, 6000) = 6000.
  if (!quiet_due_) burst_began_ = now;
  quiet_due_ = std::min(now + timings_.quietWindow, burst_began_ + timings_.burstCap);
}

void ObserverSchedule::StreamOpened() { reopen_due_.reset(); }

void ObserverSchedule::StreamLost(TimePoint now) {
  reopen_due_ = now + retry_delay_;
  retry_delay_ = NextNetworkObserverBackoff(retry_delay_, timings_.retryMax);
}

ObserverDue ObserverSchedule::Take(TimePoint now) {
  ObserverDue due;
  if (quiet_due_ && now >= *quiet_due_) {
    quiet_due_.reset();
    due.check = true;
  }
  if (now >= check_due_) {
    // Counted from now, not from the missed time, so a late call gives one check and not a series.
    check_due_ = now + timings_.generationInterval;
    due.check = true;
  }
  if (reopen_due_ && now >= *reopen_due_) {
    reopen_due_.reset();
    due.reopen = true;
  }
  return due;
}

TimePoint ObserverSchedule::Next() const {
  TimePoint next = check_due_;
  if (quiet_due_) next = std::min(next, *quiet_due_);
  if (reopen_due_) next = std::min(next, *reopen_due_);
  return next;
}

}  // namespace trelm::guardian::underlay
