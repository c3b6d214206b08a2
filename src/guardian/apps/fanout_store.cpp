#include "guardian/apps/fanout_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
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

constexpr std::string_view kEntriesPath = "appFanoutFile.apps";

// The hour a key names when it is that hour's own decimal text, as this store writes it: two
// such keys name one hour only when they are the same text.
std::optional<std::int64_t> WrittenAsHour(const std::string& key) {
  std::int64_t hour = 0;
  const char* end = key.data() + key.size();
  if (const auto [stop, failed] = std::from_chars(key.data(), end, hour); failed != std::errc() || stop != end) {
    return std::nullopt;
  }
  std::array<char, 24> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), hour);
  if (std::string_view(text.data(), written.ptr - text.data()) != key) return std::nullopt;
  return hour;
}

// One hour of a series as the file wrote it: its key, and its count or, when something else
// stood there, what that was ("string", "number 1.5").
struct WrittenHour {
  std::string key;
  std::int64_t count = 0;
  std::string mismatch;
};

// The hours of an object in key order, of a key written twice the later: what a parsed
// object holds.
void KeepLastOfEachKey(std::vector<WrittenHour>& hours) {
  std::stable_sort(hours.begin(), hours.end(),
                   [](const WrittenHour& a, const WrittenHour& b) { return a.key < b.key; });
  auto kept = hours.begin();
  for (auto it = hours.begin(); it != hours.end(); ++it) {
    if (std::next(it) != hours.end() && std::next(it)->key == it->key) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  hours.erase(kept, hours.end());
}

// The series in order of hour; of an hour held twice, the later entry stays when `later_wins`,
// else the earlier.
void SettleHours(FanoutSeries& series, bool later_wins) {
  std::stable_sort(series.begin(), series.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto same_hour = [](const auto& a, const auto& b) { return a.first == b.first; };
  if (later_wins) std::reverse(series.begin(), series.end());
  series.erase(std::unique(series.begin(), series.end(), same_hour), series.end());
  if (later_wins) std::reverse(series.begin(), series.end());
}

// An entry's fields in the order their faults are reported, then the file's "apps" and the
// keys nothing reads.
enum class Field { kAppKey, kAppName, kIsBackground, kDomain, kIP, kApps, kOther };
constexpr std::array<std::string_view, 5> kFieldNames = {"app_key", "app_name", "is_background", "domain",
                                                         "ip"};
constexpr std::array<std::string_view, 5> kFieldTypes = {"string", "string", "bool", "map[int64]int64",
                                                         "map[int64]int64"};

Field EntryField(std::string_view name) {
  const auto found = std::find(kFieldNames.begin(), kFieldNames.end(), name);
  return found == kFieldNames.end() ? Field::kOther : static_cast<Field>(found - kFieldNames.begin());
}

// A store file read event by event straight into its entries, with the strict reader's rules
// for a parsed tree: a key written twice in an object counts once, as its later value; a
// missing or null field is its zero value; a value of the wrong kind fails the file with the
// decoder's message; of several faults, the one a reader of the tree meets first is reported
// (the file's shape, then an element of "apps" that is no object, then the first entry in
// order, its fields in declaration order, its hours in key order). The syntax check before the
// parse bounds the nesting, so nothing skipped can make the skip count run away.
//
// The hours of a series go straight into it while each is written as this store writes them
// (its own decimal text, an integer count); from the first that is not, the series is kept
// as written and settled in key order at its end, as a parsed object would be.
class FanoutFileReader final : public base::json::EventReader {
 public:
  bool null() override { return Value("null", 0, {}); }
  bool boolean(bool value) override {
    if (!Taking(Field::kIsBackground)) return Value("bool", std::nullopt, "bool");
    entry_.IsBackground = value;
    return true;
  }
  bool number_integer(std::int64_t value) override { return Value("number", value, {}); }
  bool number_unsigned(std::uint64_t value) override {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value("number", std::nullopt, "number " + std::to_string(value));
    }
    return Value("number", static_cast<std::int64_t>(value), {});
  }
  bool number_float(double value, const std::string&) override {
    return Value("number", std::nullopt, "number " + base::json::FormatFloat(value));
  }
  bool string(std::string& value) override {
    if (Taking(Field::kAppKey)) {
      entry_.AppKey = std::move(value);
    } else if (Taking(Field::kAppName)) {
      entry_.AppName = std::move(value);
    } else {
      return Value("string", std::nullopt, "string");
    }
    return true;
  }
  // JSON text has no binary values.
  bool binary(nlohmann::json::binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (level_ == Level::kTop) {
      level_ = Level::kFile;
      return true;
    }
    if (level_ == Level::kEntries) {
      entry_ = {};
      field_faults_ = {};
      level_ = Level::kEntry;
      return true;
    }
    if (level_ == Level::kEntry && (field_ == Field::kDomain || field_ == Field::kIP)) {
      as_written_ = false;
      in_order_ = true;
      // Series of one store are alike in length: the last one's is the first guess.
      Series().reserve(last_series_size_);
      level_ = Level::kSeries;
      return true;
    }
    return Skip("object");
  }
  bool key(std::string& name) override {
    if (skip_ > 0) return true;
    if (level_ == Level::kFile) {
      field_ = name == "apps" ? Field::kApps : Field::kOther;
      if (field_ == Field::kApps) ClearEntries();
    } else if (level_ == Level::kEntry) {
      field_ = EntryField(name);
      ClearField();
    } else {
      hour_key_ = name;
      hour_ = WrittenAsHour(hour_key_);
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
    } else if (level_ == Level::kSeries) {
      FinishSeries();
      level_ = Level::kEntry;
    } else if (level_ == Level::kEntry) {
      FinishEntry();
      level_ = Level::kEntries;
    } else {
      level_ = Level::kTop;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (level_ == Level::kFile && field_ == Field::kApps) {
      level_ = Level::kEntries;
      return true;
    }
    return Skip("array");
  }
  bool end_array() override {
    if (skip_ > 0) {
      --skip_;
    } else {
      level_ = Level::kFile;
    }
    return true;
  }
  base::Result<std::map<std::string, appFanoutEntry>> Finish() && {
    for (const std::optional<base::Error>* fault : {&file_fault_, &entries_fault_, &element_fault_, &entry_fault_}) {
      if (*fault) return base::Fail(**fault);
    }
    return std::move(apps_);
  }

 private:
  // The container the next value belongs to: none yet, the file's object, its "apps" list,
  // one entry, one series.
  enum class Level { kTop, kFile, kEntries, kEntry, kSeries };

  bool Taking(Field field) const { return skip_ == 0 && level_ == Level::kEntry && field_ == field; }
  FanoutSeries& Series() { return field_ == Field::kDomain ? entry_.Domain : entry_.IP; }

  // A container where a scalar or the other kind of container belongs: its kind is the fault,
  // its contents are passed over.
  bool Skip(std::string_view kind) {
    Value(kind, std::nullopt, kind);
    skip_ = 1;
    return true;
  }

  // A value other than the containers this reader enters: of kind `kind`, read as a count
  // when `count` holds one, else `mismatch` is what a count found there.
  bool Value(std::string_view kind, std::optional<std::int64_t> count, std::string_view mismatch) {
    if (skip_ > 0) return true;
    if (level_ == Level::kSeries) {
      AddHour(count, mismatch);
      return true;
    }
    if (kind == "null") return true;
    switch (level_) {
      case Level::kTop:
        file_fault_ = base::Errorf("json: cannot unmarshal {} into Go value of type appFanoutFile", kind);
        break;
      case Level::kFile:
        if (field_ == Field::kApps) {
          entries_fault_ = base::json::detail::FieldError({std::string(kind), "[]appFanoutEntry"}, kEntriesPath);
        }
        break;
      case Level::kEntries:
        if (!element_fault_) {
          element_fault_ = base::json::detail::FieldError({std::string(kind), "appFanoutEntry"}, kEntriesPath);
        }
        break;
      default:
        if (field_ < Field::kApps) {
          const auto at = static_cast<std::size_t>(field_);
          field_faults_[at] = base::json::detail::FieldError({std::string(kind), std::string(kFieldTypes[at])},
                                                             FieldPath());
        }
        break;
    }
    return true;
  }

  void AddHour(std::optional<std::int64_t> count, std::string_view mismatch) {
    if (!as_written_ && hour_ && count) {
      FanoutSeries& series = Series();
      if (!series.empty() && series.back().first >= *hour_) in_order_ = false;
      series.emplace_back(*hour_, *count);
      return;
    }
    if (!as_written_) KeepAsWritten();
    hours_.push_back({hour_key_, count.value_or(0), std::string(count ? "" : mismatch)});
  }

  // The hours so far back in the form they were written in: each its own decimal text, in the
  // order written.
  void KeepAsWritten() {
    as_written_ = true;
    hours_.clear();
    for (const auto& [hour, count] : Series()) hours_.push_back({std::to_string(hour), count, ""});
    Series().clear();
  }

  std::string FieldPath() const {
    return fmt::format("{}.{}", kEntriesPath, kFieldNames[static_cast<std::size_t>(field_)]);
  }

  // A later "apps" replaces an earlier one whole.
  void ClearEntries() {
    apps_.clear();
    entries_fault_.reset();
    element_fault_.reset();
    entry_fault_.reset();
  }

  // A field written again: only its later value counts.
  void ClearField() {
    switch (field_) {
      case Field::kAppKey:
        entry_.AppKey.clear();
        break;
      case Field::kAppName:
        entry_.AppName.clear();
        break;
      case Field::kIsBackground:
        entry_.IsBackground = false;
        break;
      case Field::kDomain:
        entry_.Domain.clear();
        break;
      case Field::kIP:
        entry_.IP.clear();
        break;
      default:
        return;
    }
    field_faults_[static_cast<std::size_t>(field_)].reset();
  }

  void FinishSeries() {
    FanoutSeries& series = Series();
    last_series_size_ = series.size();
    if (!as_written_) {
      // A key written twice is one text twice here: its later count stands.
      if (!in_order_) SettleHours(series, true);
      return;
    }
    KeepLastOfEachKey(hours_);
    std::optional<base::Error>& fault = field_faults_[static_cast<std::size_t>(field_)];
    for (const WrittenHour& written : hours_) {
      auto hour = HourKey(written.key);
      if (!hour) {
        fault = hour.error();
        return;
      }
      if (!written.mismatch.empty()) {
        fault = base::json::detail::FieldError({written.mismatch, "int64"}, FieldPath());
        return;
      }
      series.emplace_back(*hour, written.count);
    }
    // Two spellings of one hour ("10", "010"): the first in key order stands.
    SettleHours(series, false);
  }

  void FinishEntry() {
    for (std::optional<base::Error>& fault : field_faults_) {
      if (!fault) continue;
      if (!entry_fault_) entry_fault_ = std::move(fault);
      return;
    }
    if (entry_fault_ || entry_.AppKey.empty()) return;
    std::string key = entry_.AppKey;
    apps_.insert_or_assign(std::move(key), std::move(entry_));
  }

  // Open containers of a value passed over, 0 when none.
  std::size_t skip_ = 0;
  Level level_ = Level::kTop;
  Field field_ = Field::kOther;
  appFanoutEntry entry_;
  std::array<std::optional<base::Error>, 5> field_faults_;
  // The key of the series' current hour, and the hour when it is written as this store does.
  std::string hour_key_;
  std::optional<std::int64_t> hour_;
  // Whether the series' hours came in ascending order so far.
  bool in_order_ = true;
  std::size_t last_series_size_ = 0;
  // The series' hours kept as written, to be settled at its end.
  bool as_written_ = false;
  std::vector<WrittenHour> hours_;
  std::map<std::string, appFanoutEntry> apps_;
  std::optional<base::Error> file_fault_;
  std::optional<base::Error> entries_fault_;
  std::optional<base::Error> element_fault_;
  std::optional<base::Error> entry_fault_;
};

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
  const auto keep = appattr::FirstHourFrom(series, oldest);
  if (keep == series.begin()) return false;
  series.erase(series.begin(), keep);
  return true;
}

}  // namespace

namespace detail {

base::Result<std::map<std::string, appFanoutEntry>> ParseAppFanoutFile(std::string_view text) {
  FanoutFileReader reader;
  if (auto parsed = base::json::ParseEvents(text, reader, maxAppFanoutFileBytes); !parsed) {
    return base::Fail(parsed.error());
  }
  return std::move(reader).Finish();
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
    auto stored = appattr::FirstHourFrom(series, count.HourUnix);
    if (stored == series.end() || stored->first != count.HourUnix) {
      stored = series.insert(stored, {count.HourUnix, 0});
    }
    if (stored->second < count.DistinctCount) {
      stored->second = count.DistinctCount;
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
