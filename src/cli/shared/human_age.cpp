/*
 * Turns the gap between two time points into minutes, hours or days, cutting off the remainder
 * instead of rounding.
 */
#include "cli/shared/human_age.h"

#include <chrono>

#include <fmt/format.h>

namespace trelm::cli {

std::string humanAge(base::TimePoint then, base::TimePoint now) {
  const auto age = now - then;
  // A "then" later than "now" gives a negative age and ends here too.
  if (age < std::chrono::minutes(2)) return "";
  if (age < std::chrono::hours(1)) {
    return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(age).count());
  }
  if (age >= std::chrono::hours(24)) {
    // 47 hours divide to 1, so the text is "1d ago".
    return fmt::format("{}d ago", std::chrono::duration_cast<std::chrono::hours>(age).count() / 24);
  }
  return fmt::format("{}h ago", std::chrono::duration_cast<std::chrono::hours>(age).count());
}

}  // namespace trelm::cli
