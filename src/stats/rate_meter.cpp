/*
 * Turns growing byte totals into a rate between two accepted samples and keeps the highest one
 * until it expires.
 */
#include "stats/rate_meter.h"

namespace trelm::stats {

void RateMeter::Observe(base::TimePoint now, std::int64_t up, std::int64_t down) {
  std::lock_guard lock(mu_);
  if (!have_first_) {
    last_at_ = now;
    last_up_ = up;
    last_down_ = down;
    have_first_ = true;
    return;
  }
  const std::chrono::nanoseconds elapsed = now - last_at_;
  // The baseline stays put here, so frequent calls still add up to a full window.
  if (elapsed < kRateSampleWindow) return;
  const std::int64_t previous_up = last_up_;
  const std::int64_t previous_down = last_down_;
  // The baseline moves before the check for falling totals, so after a counter reset the next
  // sample is measured from the new totals.
  last_at_ = now;
  last_up_ = up;
  last_down_ = down;
  if (up < previous_up || down < previous_down) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto rate = static_cast<std::int64_t>(
      static_cast<double>((up - previous_up) + (down - previous_down)) / seconds);
  // An expired peak gives way to any rate, even a lower one.
  if (rate > peak_bps_ || ExpiredLocked(now)) {
    peak_bps_ = rate;
    peak_at_ = now;
  }
}

PeakRate RateMeter::PeakBPS(base::TimePoint now) const {
  std::lock_guard lock(mu_);
  if (peak_bps_ <= 0 || ExpiredLocked(now)) return {};
  return {.BPS = peak_bps_, .At = peak_at_, .Found = true};
}

bool RateMeter::ExpiredLocked(base::TimePoint now) const {
  return base::IsZero(peak_at_) || now - peak_at_ > kRateDecayAfter;
}

}  // namespace trelm::stats
