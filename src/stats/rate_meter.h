// The peak throughput of the last 30 minutes, from cumulative byte totals sampled about
// once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/time_text.h"

namespace trelm::stats {

inline constexpr std::chrono::nanoseconds kRateSampleWindow = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kRateDecayAfter = std::chrono::minutes(30);

struct PeakRate {
  std::int64_t BPS = 0;  // bytes per second, both directions together
  base::TimePoint At = base::ZeroTime();
  bool Found = false;

  bool operator==(const PeakRate&) const = default;
};

class RateMeter {
 public:
  // Samples less than kRateSampleWindow after the last accepted one are ignored; totals
  // that went backwards become the new baseline without a rate.
  void Observe(base::TimePoint now, std::int64_t up, std::int64_t down);
  // The peak when it is positive and not older than kRateDecayAfter at `now`.
  PeakRate PeakBPS(base::TimePoint now) const;

 private:
  bool ExpiredLocked(base::TimePoint now) const;

  mutable std::mutex mu_;  // guards every field below
  base::TimePoint last_at_ = base::ZeroTime();
  std::int64_t last_up_ = 0;
  std::int64_t last_down_ = 0;
  bool have_first_ = false;
  std::int64_t peak_bps_ = 0;
  base::TimePoint peak_at_ = base::ZeroTime();
};

}  // namespace trelm::stats
