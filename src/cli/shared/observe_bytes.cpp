/*
 * Scales a byte count to the first unit in which it is below 1024.
 */
#include "cli/shared/observe_bytes.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace trelm::cli {

std::string observeBytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  for (std::string_view unit : kUnits) {
    value /= 1024;
    if (value < 1024) return fmt::format("{:.1f} {}", value, unit);
  }
  // The loop left value in TB, so one more division gives PB, however large the number gets.
  return fmt::format("{:.1f} PB", value / 1024);
}

}  // namespace trelm::cli
