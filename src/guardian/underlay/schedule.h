// When the underlay observer looks at the network again. Changes are let settle for a quiet
// window (1 s after the last one), but a burst of changes that keeps arriving less than a
// second apart postpones the look at most 5 s after its first change, so a flapping link does
// not starve recovery. A look every 60 s runs whatever the changes do, so a missed notice does
// no lasting harm. The event stream is reopened after a failure with a delay that doubles
// from 100 ms to 5 s and starts again at 100 ms once a notice arrives.
#pragma once

#include <chrono>
#include <optional>

#include "base/time_text.h"

namespace trelm::guardian::underlay {

using Duration = std::chrono::nanoseconds;
using TimePoint = base::TimePoint;

struct ObserverTimings {
  Duration quietWindow = std::chrono::seconds(1);
  Duration burstCap = std::chrono::seconds(5);
  Duration generationInterval = std::chrono::seconds(60);
  Duration retryInitial = std::chrono::milliseconds(100);
  Duration retryMax = std::chrono::seconds(5);
};

// Twice `current` while that stays within `max` (and does not overflow); otherwise `max`.
Duration NextNetworkObserverBackoff(Duration current, Duration max);

// What has come due at one moment; each due item is reported once.
struct ObserverDue {
  bool check = false;
  bool reopen = false;
};

class ObserverSchedule {
 public:
  // The periodic look is first due one interval after `now`.
  ObserverSchedule(ObserverTimings timings, TimePoint now);

  // A change arrived: the retry delay starts again, the quiet window (re)starts, within the
  // cap counted from the first change of the burst.
  void Notified(TimePoint now);
  // The event stream is open: no reopen is pending.
  void StreamOpened();
  // Opening failed or the open stream ended: a reopen is due after the retry delay, and the
  // delay grows for the next time.
  void StreamLost(TimePoint now);

  ObserverDue Take(TimePoint now);
  // The earliest moment something comes due.
  TimePoint Next() const;

 private:
  const ObserverTimings timings_;
  TimePoint check_due_;
  std::optional<TimePoint> quiet_due_;
  TimePoint burst_began_{};
  std::optional<TimePoint> reopen_due_;
  Duration retry_delay_;
};

}  // namespace trelm::guardian::underlay
