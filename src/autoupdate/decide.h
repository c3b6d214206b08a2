// The automatic update's decisions, free of any system call but the liveness probe: whether
// to install the newest release now, and what to do about an attempt an updater left behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "autoupdate/state.h"
#include "base/clock.h"

namespace trelm::autoupdate {

using namespace std::chrono_literals;

// How long a version must have been the latest before it is installed.
inline constexpr auto kSoak = 24h;
// How long a "started" record keeps a second start of the same version off.
inline constexpr auto kInFlight = 1h;
inline constexpr int kMaxResumes = 3;
// How long a recorded updater may run.
inline constexpr auto kUpdaterBudget = 30min;
// How long an attempt without a process ID counts as still being launched.
inline constexpr auto kResumeLaunchGrace = 2min;

// The answer of an availability check.
struct Check {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Verified = false;
};

struct Decision {
  bool install = false;
  State next;
  std::string reason;
};

enum class InterruptedAction { NothingInFlight = 0, StillRunning = 1, ResumeIt = 2, GiveUp = 3 };

// "v" and three decimal parts, none longer than one digit starting with "0", nothing after.
bool IsReleaseVersion(std::string_view v);
// Both release versions and `latest` strictly higher, part by part as numbers.
bool NewerRelease(std::string_view latest, std::string_view current);

Decision Decide(base::TimePoint now, bool enabled, const Check& check, const State& state);

InterruptedAction Interrupted(base::TimePoint now, const State& state, const std::function<bool(int pid)>& alive);

// The null signal answers; a refusal for lack of permission still means a process is there.
bool ProcessAlive(int pid);

}  // namespace trelm::autoupdate
