// The reporter's own watch over the protection state: a transient state that never ends, and
// a user who keeps switching protection while it is unhealthy, are incidents of their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "report/bundle.h"

namespace trelm::guardian {

struct incident {
  std::string signature;
  report::Failure failure;
  bool operator==(const incident&) const = default;
};

// Times are wall-clock times: a clock that pauses while the machine sleeps would hide the gaps
// that restart a bad spell.
class incidentWatch {
 public:
  std::chrono::nanoseconds stuckAfter = std::chrono::minutes(5);
  std::chrono::nanoseconds unhealthyFor = std::chrono::seconds(20);
  std::chrono::nanoseconds toggleWindow = std::chrono::minutes(10);
  std::size_t togglesNeeded = 3;
  std::chrono::nanoseconds sleepGap = std::chrono::seconds(30);

  // One observation; the incidents raised, the stuck one first.
  std::vector<incident> observe(base::TimePoint now, bool desired_on, std::string_view state);
  // The user switched protection at `now`.
  void toggled(base::TimePoint now);

 private:
  std::optional<base::TimePoint> lastObserve;
  std::optional<base::TimePoint> badSince;
  bool stuckFired = false;
  std::optional<base::TimePoint> lastUnhealthy;
  // At most the toggles of one window are kept, so a held-down switch cannot grow it unbounded.
  std::vector<base::TimePoint> toggles;
};

}  // namespace trelm::guardian
