// The judgement of one application's hourly fan-out series: a background application that
// reaches very many destinations in an hour, or any application far above its own usual
// hours, is flagged; and the summary the applications views show.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "base/time_text.h"

namespace trelm::appattr {

inline constexpr std::int64_t FanoutBackgroundPerHour = 300;
inline constexpr std::int64_t FanoutBaselineMinHours = 24;
inline constexpr std::int64_t FanoutSpikeFactor = 3;
inline constexpr std::int64_t FanoutSpikeFloor = 100;
inline constexpr auto FanoutRetention = std::chrono::hours(30 * 24);

inline constexpr std::string_view kFanoutModeDomain = "domain";
inline constexpr std::string_view kFanoutModeIP = "ip";

// One application's counts by Unix hour, ascending by hour and each hour once. Held flat: a
// store of a million and a half hours is then a few thousand blocks, not a node for each.
using FanoutHours = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The first entry of `hours` at `hour` or after it.
template <typename Hours>
auto FirstHourFrom(Hours& hours, std::int64_t hour) {
  return std::lower_bound(hours.begin(), hours.end(), hour,
                          [](const auto& entry, std::int64_t wanted) { return entry.first < wanted; });
}

struct FanoutJudgeInput {
  std::string App;
  std::string Mode;  // "domain" or "ip"
  bool Background = false;
  // Read during the call only, so a store's series is not copied.
  const FanoutHours& Hours;
  base::TimePoint Now{};
};

struct FanoutFlag {
  std::string App;
  std::string Mode;
  std::int64_t HourUnix = 0;
  std::int64_t Count = 0;
  std::string Reason;  // "background" or "spike"
  std::int64_t Threshold = 0;
  std::int64_t Baseline = 0;  // a spike's only

  bool operator==(const FanoutFlag&) const = default;
};

struct FanoutSummary {
  bool Tracked = false;
  std::vector<FanoutFlag> Flags;
  std::int64_t BackgroundThreshold = FanoutBackgroundPerHour;
  std::int64_t BaselineMinHours = FanoutBaselineMinHours;
};

// Looks at the current hour, then the previous one; the history is every earlier hour.
// Nothing when neither hour is flagged.
std::optional<FanoutFlag> JudgeFanout(const FanoutJudgeInput& input);

// The value at rank ceil(95% of n), at least 1, of the sorted values; values is not empty.
std::int64_t percentile95(std::vector<std::int64_t> values);

// "baseline" left out when 0.
base::json::Object ToJson(const FanoutFlag& flag);
// "flags" written as [] when empty.
base::json::Object ToJson(const FanoutSummary& summary);

}  // namespace trelm::appattr
