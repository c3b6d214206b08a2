// Durations and their text: "1h2m3.5s", "1.5ms", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace trelm::base {

// A span of time with nanosecond resolution, signed.
using Duration = std::chrono::nanoseconds;

// Text of a duration: hours, minutes and seconds with units ("1h2m3.5s", "10m0s",
// "24h0m0s"); below one second the largest unit that fits ("1.5ms", "1µs", "1ns");
// "0s" for zero.
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers, each with an optional fraction and
// a unit: "300ms", "-1.5h", "2h45m", ".5s". Units: "ns", "us" (or "µs"/"μs"), "ms",
// "s", "m", "h". "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view text);

// `d` rounded to the nearest multiple of `multiple`, halves away from zero; `d`
// unchanged when `multiple` is not positive; saturates at the limits.
Duration Round(Duration d, Duration multiple);

// `d` rounded toward zero to a multiple of `multiple`; `d` unchanged when `multiple`
// is not positive.
Duration Truncate(Duration d, Duration multiple);

}  // namespace trelm::base

// "{}" of a Duration prints FormatDuration's text. Do not format durations with
// <fmt/chrono.h> anywhere: its "1500000ns" form is not ours.
template <>
struct fmt::formatter<trelm::base::Duration> : fmt::formatter<std::string_view> {
  auto format(trelm::base::Duration d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(trelm::base::FormatDuration(d), ctx);
  }
};
