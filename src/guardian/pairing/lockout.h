// Burns and lock-outs of pairing, kept per source: the LAN address of the phone a session
// belonged to, or the console. Three burns of one source within 10 minutes lock that source
// for 10 minutes, so one LAN peer that lets its sessions die locks out itself, not everyone.
// Times are monotonic: a change of the system time neither lifts nor lengthens a lock-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace trelm::guardian {

inline constexpr std::chrono::minutes kPairBurnWindow{10};
inline constexpr std::chrono::minutes kPairLockout{10};
inline constexpr std::size_t kPairBurnsToLock = 3;
// Starts are spaced by a minute, so only a handful of sources can hold recent burns at once;
// the cap only bounds the map against a clock that jumps.
inline constexpr std::size_t kPairSourcesKept = 64;

class PairLockout {
 public:
  using TimePoint = base::Clock::SteadyTime;

  bool Locked(const std::string& source, TimePoint now) const;
  // Records a burn; returns the end of the lock-out it started, if it started one.
  std::optional<TimePoint> Burn(const std::string& source, TimePoint now);
  std::size_t SourcesKept() const { return sources_.size(); }

 private:
  struct Record {
    std::vector<TimePoint> burns;
    TimePoint locked_until{};
  };
  void Prune(TimePoint now);

  std::map<std::string, Record> sources_;
};

}  // namespace trelm::guardian
