// The hourly fan-out tally: distinct destinations per application in one Unix hour.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/time_text.h"

namespace trelm::appattr {

inline constexpr std::size_t FanoutTallyMaxApps = 1024;
inline constexpr std::size_t FanoutTallyMaxPerApp = 5000;

// Unix seconds rounded down to a multiple of 3600 (also before 1970).
std::int64_t FanoutHour(base::TimePoint t);

struct FanoutCount {
  std::string AppKey;
  std::string AppName;
  bool IsBackground = false;
  std::int64_t HourUnix = 0;
  std::int64_t DistinctCount = 0;

  bool operator==(const FanoutCount&) const = default;
};

base::json::Object ToJson(const FanoutCount& count);

// Not synchronised: each owner guards its tally with its own lock.
class FanoutTally {
 public:
  void Observe(base::TimePoint at, const std::string& key, const std::string& name,
               bool background, const std::string& dest);
  // The frozen counts of the last earlier hour with observations, then the current hour's.
  std::vector<FanoutCount> Counts(base::TimePoint now);
  void Reset() { *this = FanoutTally(); }

 private:
  struct Entry {
    std::string name;
    bool background = false;
    std::set<std::string> seen;
  };
  void Roll(std::int64_t hour);
  std::vector<FanoutCount> CurrentCounts() const;

  std::int64_t hour_ = 0;
  std::optional<std::map<std::string, Entry>> apps_;
  std::vector<FanoutCount> prev_;
};

}  // namespace trelm::appattr
