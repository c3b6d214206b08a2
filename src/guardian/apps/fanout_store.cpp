#include "guardian/apps/fanout_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "guardian/store/atomic_write.h"

namespace trelm::guardian {
namespace {

constexpr std::int64_t kRetentionSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(appattr::FanoutRetention).count();

base::Result<std::int64_t> HourKey(const std::string& text) {
  std::int64_t hour = 0;
  const char* end = text.data() + text.size();
  const auto [stop, failed] = std::from_chars(text.data(), end, hour);
  if (failed != std::errc() || stop != end || text.empty()) {
    return base::Fail(base::Errorf("json: cannot unmarshal number {} into Go value of type int64",
                                   base::Quote(text)));
  }
  return hour;
}

// The hours of one series straight from the tree: a full store has 1.5 million of them.
base::Status ReadSeries(const base::json::Fields& fields, std::string_view key, FanoutSeries& out) {
  out.clear();
  if (!fields.Has(key)) return base::Ok();
  const nlohmann::json& hours = fields.json().at(std::string(key));
  if (!hours.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type map[int64]int64",
                                   base::json::detail::KindName(hours), fields.path(), key));
  }
  for (const auto& [text, value] : hours.items()) {
    auto hour = HourKey(text);
    if (!hour) return base::Fail(hour.error());
    std::int64_t count = 0;
    if (auto mismatch = base::json::detail::Decode(value, count)) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type int64",
                                     mismatch->found, fields.path(), key));
    }
    out.emplace_hint(out.end(), *hour, count);
  }
  return base::Ok();
}

base::Result<appFanoutEntry> ReadEntry(const base::json::Fields& fields) {
  appFanoutEntry entry;
  return base::json::Finished(
      base::json::FirstFailure({fields.Read("app_key", entry.AppKey), fields.Read("app_name", entry.AppName),
                                fields.Read("is_background", entry.IsBackground),
                                ReadSeries(fields, "domain", entry.Domain), ReadSeries(fields, "ip", entry.IP)}),
      std::move(entry));
}

base::json::Value SeriesJson(const FanoutSeries& series) {
  base::json::Object hours = base::json::Map();
  for (const auto& [hour, count] : series) hours.Add(std::to_string(hour), count);
  return hours;
}

base::json::Object EntryJson(const appFanoutEntry& entry) {
  base::json::Object object;
  object.Add("app_key", entry.AppKey);
  object.Add("app_name", entry.AppName);
  object.Add("is_background", entry.IsBackground);
  if (!entry.Domain.empty()) object.Add("domain", SeriesJson(entry.Domain));
  if (!entry.IP.empty()) object.Add("ip", SeriesJson(entry.IP));
  return object;
}

bool PruneSeries(FanoutSeries& series, std::int64_t oldest) {
  const auto keep = series.lower_bound(oldest);
  if (keep == series.begin()) return false;
  series.erase(series.begin(), keep);
  return true;
}

}  // namespace

namespace detail {

base::Result<std::map<std::string, appFanoutEntry>> ParseAppFanoutFile(std::string_view text) {
  auto tree = base::json::Parse(text, {.max_bytes = maxAppFanoutFileBytes});
  if (!tree) return base::Fail(tree.error());
  auto fields = base::json::Fields::Of(*tree, "appFanoutFile");
  if (!fields) return base::Fail(fields.error());
  std::vector<appFanoutEntry> entries;
  if (auto read = base::json::ReadRecords(*fields, "apps", "appFanoutEntry", ReadEntry, entries); !read) {
    return base::Fail(read.error());
  }
  std::map<std::string, appFanoutEntry> apps;
  for (appFanoutEntry& entry : entries) {
    if (entry.AppKey.empty()) continue;
    const std::string key = entry.AppKey;
    apps.insert_or_assign(key, std::move(entry));
  }
  return apps;
}

}  // namespace detail

appFanoutStore::appFanoutStore(std::string path, base::Clock& clock)
    : path_(std::move(path)), now_(clock) {}

std::int64_t appFanoutStore::oldestHourKept() const {
  return appattr::FanoutHour(now_.Now()) - kRetentionSeconds;
}

// A file that is there but not a store (or larger than any store) is set aside: the store
// starts empty and replaces it at the next write. Only a file that cannot be read at all
// keeps the store unloaded, so the next operation tries again.
base::Status appFanoutStore::loadLocked() {
  if (loaded_) return base::Ok();
  auto text = base::ReadFileLimited(path_, maxAppFanoutFileBytes);
  std::map<std::string, appFanoutEntry> apps;
  if (!text && !base::IsErrno(text.error(), ENOENT)) {
    if (!base::Is(text.error(), base::ErrTooLarge)) {
      loadErr_ = text.error();
      return base::Fail(text.error());
    }
    base::Log("guardian_app_fanout_unreadable_restarting err={}", text.error());
  } else if (text) {
    auto parsed = detail::ParseAppFanoutFile(*text);
    if (parsed) {
      apps = std::move(*parsed);
    } else {
      base::Log("guardian_app_fanout_unreadable_restarting err={}", parsed.error());
    }
  }
  apps_ = std::move(apps);
  loaded_ = true;
  loadErr_.reset();
  pruneLocked();
  return base::Ok();
}

void appFanoutStore::pruneLocked() {
  const std::int64_t oldest = oldestHourKept();
  for (auto it = apps_.begin(); it != apps_.end();) {
    appFanoutEntry& entry = it->second;
    const bool pruned_domain = PruneSeries(entry.Domain, oldest);
    const bool pruned_ip = PruneSeries(entry.IP, oldest);
    if (pruned_domain || pruned_ip) dirty_ = true;
    if (entry.Domain.empty() && entry.IP.empty()) {
      it = apps_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

base::Status appFanoutStore::record(std::string_view mode,
                                    const std::vector<appattr::FanoutCount>& counts) {
  if (mode != appattr::kFanoutModeDomain && mode != appattr::kFanoutModeIP) {
    return base::Fail(base::Errorf("unknown fanout series {}", base::Quote(mode)));
  }
  std::lock_guard lock(mu_);
  if (auto loaded = loadLocked(); !loaded) return loaded;
  const std::int64_t oldest = oldestHourKept();
  for (const appattr::FanoutCount& count : counts) {
    if (count.AppKey.empty() || count.DistinctCount <= 0 || count.HourUnix < oldest) continue;
    auto found = apps_.find(count.AppKey);
    if (found == apps_.end()) {
      if (apps_.size() >= maxFanoutApps) continue;
      found = apps_.emplace(count.AppKey, appFanoutEntry{.AppKey = count.AppKey}).first;
    }
    appFanoutEntry& entry = found->second;
    if (entry.AppName != count.AppName || entry.IsBackground != count.IsBackground) {
      entry.AppName = count.AppName;
      entry.IsBackground = count.IsBackground;
      dirty_ = true;
    }
    FanoutSeries& series = mode == appattr::kFanoutModeDomain ? entry.Domain : entry.IP;
    std::int64_t& stored = series[count.HourUnix];
    if (stored < count.DistinctCount) {
      stored = count.DistinctCount;
      dirty_ = true;
    }
  }
  return base::Ok();
}

base::Status appFanoutStore::maybeFlush() {
  std::lock_guard lock(mu_);
  if (!dirty_) return base::Ok();
  const auto now = now_.Now();
  if (lastFlush_ && now - *lastFlush_ < appFanoutFlushEvery &&
      appattr::FanoutHour(now) == flushedHour_) {
    return base::Ok();
  }
  return flushLocked();
}

base::Status appFanoutStore::flush() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

base::Status appFanoutStore::flushLocked() {
  if (!loaded_) {
    if (loadErr_) return base::Fail(*loadErr_);
    return base::Ok();
  }
  pruneLocked();
  if (!dirty_) return base::Ok();
  base::json::Array entries;
  for (const auto& [key, entry] : apps_) entries.emplace_back(EntryJson(entry));
  base::json::Object document;
  document.Add("version", 1);
  document.Add("apps", std::move(entries));
  if (auto written = WriteJSONAtomically(path_, document); !written) return written;
  const auto now = now_.Now();
  dirty_ = false;
  lastFlush_ = now;
  flushedHour_ = appattr::FanoutHour(now);
  return base::Ok();
}

appattr::FanoutSummary appFanoutStore::summary() {
  std::lock_guard lock(mu_);
  appattr::FanoutSummary result;
  if (!loadLocked()) return result;
  result.Tracked = true;
  const auto now = now_.Now();
  for (const auto& [key, entry] : apps_) {
    const std::string& name = entry.AppName.empty() ? entry.AppKey : entry.AppName;
    for (const auto& [mode, series] : {std::pair{appattr::kFanoutModeDomain, &entry.Domain},
                                       std::pair{appattr::kFanoutModeIP, &entry.IP}}) {
      if (series->empty()) continue;
      auto flag = appattr::JudgeFanout({.App = name, .Mode = std::string(mode),
                                        .Background = entry.IsBackground, .Hours = *series, .Now = now});
      if (flag) result.Flags.push_back(std::move(*flag));
    }
  }
  std::stable_sort(result.Flags.begin(), result.Flags.end(),
                   [](const appattr::FanoutFlag& a, const appattr::FanoutFlag& b) {
                     return std::tie(b.Count, a.App, a.Mode) < std::tie(a.Count, b.App, b.Mode);
                   });
  return result;
}

}  // namespace trelm::guardian
