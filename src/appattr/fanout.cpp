/*
 * Counts the distinct destinations of each application key, one Unix hour at a time. Observe and
 * Counts both call Roll first, so a read can also close an hour and advance the shared state. Roll
 * freezes the closed hour into prev_ and opens an empty map, and CurrentCounts builds the rows for
 * both the freeze and the answer.
 */
#include "appattr/fanout.h"

#include <chrono>

namespace trelm::appattr {

std::int64_t FanoutHour(base::TimePoint t) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::int64_t hour = seconds / 3600;
  // Division truncates toward zero, so a negative remainder needs one hour less: second -1 gives
  // hour 0, remainder -1 and the result -3600.
  return (seconds % 3600 < 0 ? hour - 1 : hour) * 3600;
}

base::json::Object ToJson(const FanoutCount& count) {
  base::json::Object object;
  object.Add("app_key", count.AppKey);
  object.Add("app_name", count.AppName);
  object.Add("is_background", count.IsBackground);
  object.Add("hour_unix", count.HourUnix);
  object.Add("distinct_count", count.DistinctCount);
  return object;
}

void FanoutTally::Observe(base::TimePoint at, const std::string& key, const std::string& name,
                          bool background, const std::string& dest) {
  if (key.empty() || dest.empty()) return;
  Roll(FanoutHour(at));
  auto found = apps_->find(key);
  if (found == apps_->end()) {
    if (apps_->size() >= FanoutTallyMaxApps) return;
    found = apps_->emplace(key, Entry{}).first;
  }
  Entry& entry = found->second;
  entry.name = name;
  entry.background = entry.background || background;
  // At the cap a new destination is dropped, but the name and background flag above still update.
  if (entry.seen.size() < FanoutTallyMaxPerApp) entry.seen.insert(dest);
}

std::vector<FanoutCount> FanoutTally::Counts(base::TimePoint now) {
  Roll(FanoutHour(now));
  std::vector<FanoutCount> out = prev_;
  for (FanoutCount& count : CurrentCounts()) out.push_back(std::move(count));
  return out;
}

void FanoutTally::Roll(std::int64_t hour) {
  // Time never runs backwards here: a late observation falls into the hour already open.
  if (apps_ && hour_ >= hour) return;
  // Must come before hour_ changes, because CurrentCounts stamps its rows with hour_. An empty
  // hour leaves prev_ as it was.
  if (apps_ && !apps_->empty()) prev_ = CurrentCounts();
  hour_ = hour;
  apps_.emplace();
}

std::vector<FanoutCount> FanoutTally::CurrentCounts() const {
  std::vector<FanoutCount> out;
  if (!apps_) return out;
  for (const auto& [key, entry] : *apps_) {
    out.push_back({key, entry.name, entry.background, hour_,
                   static_cast<std::int64_t>(entry.seen.size())});
  }
  return out;
}

}  // namespace trelm::appattr
