// The Guardian's 30-day record of each application's hourly fan-out ("app-fanout.json"):
// per application the highest count of distinct domain names and of distinct remote IP
// addresses seen in each Unix hour, kept in memory after the first read and written back at
// most every 5 minutes within an hour, at each new hour with a change, and at shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appattr/fanout.h"
#include "appattr/fanout_judge.h"
#include "base/clock.h"
#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::string_view defaultAppFanoutPath = "/var/lib/trelm/app-fanout.json";
inline constexpr std::size_t maxFanoutApps = 1024;
inline constexpr auto appFanoutFlushEvery = std::chrono::minutes(5);
// The largest file a valid store makes: every application with both series full, each hour
// written as a ten-digit key and a count of up to eighteen digits, and room for the names.
inline constexpr std::size_t maxAppFanoutFileBytes =
    maxFanoutApps * (2 * 720 * 32 + 4096);

using FanoutSeries = appattr::FanoutHours;  // Unix hour to count, ascending

struct appFanoutEntry {
  std::string AppKey;
  std::string AppName;
  bool IsBackground = false;
  FanoutSeries Domain;
  FanoutSeries IP;

  bool operator==(const appFanoutEntry&) const = default;
};

class appFanoutStore {
 public:
  appFanoutStore(std::string path, base::Clock& clock);

  // mode is "domain" or "ip"; the stored number of an hour only grows. Writes nothing.
  base::Status record(std::string_view mode, const std::vector<appattr::FanoutCount>& counts);
  // Writes a dirty store unless the last write was less than 5 minutes ago in this hour.
  base::Status maybeFlush();
  base::Status flush();
  // Tracked false when the file cannot be read; the flags by count, application, mode.
  appattr::FanoutSummary summary();


 private:
  base::Status loadLocked();
  void pruneLocked();
  base::Status flushLocked();
  std::int64_t oldestHourKept() const;

  std::mutex mu_;
  const std::string path_;
  base::Clock& now_;
  bool loaded_ = false;
  std::optional<base::Error> loadErr_;
  std::map<std::string, appFanoutEntry> apps_;
  bool dirty_ = false;
  std::optional<base::Clock::TimePoint> lastFlush_;
  std::int64_t flushedHour_ = 0;
};

namespace detail {
// The entries of a store file, a later entry of the same key replacing an earlier one;
// any value of "version" is accepted. Fails for a file not of this shape, with the strict
// reader's messages. Read as it streams: a full store would take a parsed tree of several
// times its size and most of the load's time.
base::Result<std::map<std::string, appFanoutEntry>> ParseAppFanoutFile(std::string_view text);
}  // namespace detail

}  // namespace trelm::guardian
