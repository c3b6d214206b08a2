/*
 * Turns the interval setting into a refresh period, using 24 hours when it cannot be parsed or is
 * not positive.
 */
#include "base/duration.h"
#include "config/config.h"

namespace trelm::config {

std::chrono::nanoseconds Lists::RefreshInterval() const {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::hours(24);
  auto parsed = base::ParseDuration(interval);
  if (!parsed || *parsed <= std::chrono::nanoseconds::zero()) return kDefault;
  return *parsed;
}

}  // namespace trelm::config
