/*
 * Decides whether one application's current or previous hour deserves a flag, and turns flags and
 * summaries into JSON. JudgeFanout derives a spike threshold once from the older hours, then tests
 * the two hours against it, newest first, and returns the first hit. The series must be sorted by
 * hour, because hours are looked up by binary search.
 */
#include "appattr/fanout_judge.h"

#include <algorithm>

#include "appattr/fanout.h"

namespace trelm::appattr {
namespace {

struct SpikeTest {
  std::int64_t baseline = 0;
  std::int64_t threshold = 0;  // 0: too little history for a spike test
};

// The history leaves out the current and the previous hour, which are the ones judged.
SpikeTest SpikeTestOf(const FanoutHours& hours, std::int64_t current) {
  std::vector<std::int64_t> history;
  for (const auto& [hour, count] : hours) {
    // Zero hours are left out, so they neither pull the percentile down nor count towards the 24
    // hours needed.
    if (hour < current - 3600 && count > 0) history.push_back(count);
  }
  if (static_cast<std::int64_t>(history.size()) < FanoutBaselineMinHours) return {};
  const std::int64_t baseline = percentile95(std::move(history));
  // A baseline of 10 gives 30, which the floor lifts to 100; a baseline of 50 gives 150.
  return {baseline, std::max(FanoutSpikeFactor * baseline, FanoutSpikeFloor)};
}

}  // namespace

std::int64_t percentile95(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Integer form of the ceiling: 24 values give (2280 + 99) / 100 = 23, so the 23rd smallest is
  // taken.
  const std::size_t rank = std::max<std::size_t>((n * 95 + 99) / 100, 1);
  return values[rank - 1];
}

std::optional<FanoutFlag> JudgeFanout(const FanoutJudgeInput& input) {
  const std::int64_t current = FanoutHour(input.Now);
  const SpikeTest spike = SpikeTestOf(input.Hours, current);
  for (const std::int64_t hour : {current, current - 3600}) {
    const auto found = FirstHourFrom(input.Hours, hour);
    // The lookup returns a later entry when the hour is absent, so the key is compared before its
    // count is used.
    if (found == input.Hours.end() || found->first != hour || found->second <= 0) continue;
    const std::int64_t count = found->second;
    FanoutFlag flag{.App = input.App, .Mode = input.Mode, .HourUnix = hour, .Count = count};
    // Tested before the spike, so an hour that meets both limits is reported as "background" and
    // carries no baseline.
    if (input.Background && count >= FanoutBackgroundPerHour) {
      flag.Reason = "background";
      flag.Threshold = FanoutBackgroundPerHour;
      return flag;
    }
    if (spike.threshold > 0 && count >= spike.threshold) {
      flag.Reason = "spike";
      flag.Threshold = spike.threshold;
      flag.Baseline = spike.baseline;
      return flag;
    }
  }
  return std::nullopt;
}

base::json::Object ToJson(const FanoutFlag& flag) {
  base::json::Object object;
  object.Add("app", flag.App);
  object.Add("mode", flag.Mode);
  object.Add("hour_unix", flag.HourUnix);
  object.Add("count", flag.Count);
  object.Add("reason", flag.Reason);
  object.Add("threshold", flag.Threshold);
  object.AddOmitEmpty("baseline", flag.Baseline);
  return object;
}

base::json::Object ToJson(const FanoutSummary& summary) {
  base::json::Array flags;
  for (const FanoutFlag& flag : summary.Flags) flags.emplace_back(ToJson(flag));
  base::json::Object object;
  object.Add("tracked", summary.Tracked);
  object.Add("flags", std::move(flags));
  object.Add("background_threshold", summary.BackgroundThreshold);
  object.Add("baseline_min_hours", summary.BaselineMinHours);
  return object;
}

}  // namespace trelm::appattr
