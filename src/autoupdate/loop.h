// The Guardian's automatic-update loop: once a day it asks whether a newer verified release
// exists and starts the updater when the decision says so; between checks it watches an
// attempt an updater left in flight and starts it again to finish, at most three times.
// It is built only where the Guardian runs as a service of Linux or Windows.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "autoupdate/decide.h"
#include "base/context.h"
#include "base/error.h"

namespace trelm::autoupdate {

inline constexpr auto kAutoUpdateFirst = 15min;
inline constexpr auto kAutoUpdateEvery = 24h;
inline constexpr auto kAutoUpdateJitter = 1h;
inline constexpr auto kUpdateCheckTimeout = 20s;
// The longest the loop waits between looks at an attempt that is still being handled.
inline constexpr auto kInFlightPoll = 60s;

// Whether `pid` is this program running "update --auto-run"; a process ID reused by any other
// program is not.
bool IsOwnUpdater(int pid);
// An updater past its budget ended (SIGKILL), or found to be gone or another program's.
base::Status EndStaleUpdater(const base::Context& ctx, int pid);

struct AutoUpdate {
  std::function<base::Result<autoupdate::Check>(const base::Context&)> Check;
  std::function<bool()> Enabled;
  std::function<base::Status()> Start;
  // May be absent: an interrupted attempt is then left alone.
  std::function<base::Status()> Resume;
  std::string StatePath;
  // Absent: ProcessAlive.
  std::function<bool(int pid)> alive;
  // Absent: EndStaleUpdater.
  std::function<base::Status(const base::Context&, int pid)> endUpdater;
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds every{0};
  std::chrono::nanoseconds jitter{0};

  // Returns when the context ends; time is the context's clock.
  void Run(const base::Context& ctx);
  void SetInterval(std::chrono::nanoseconds d);

  void tick(const base::Context& ctx);
  // True while an interrupted attempt is still being handled.
  bool finishInterrupted(const base::Context& ctx);
};

// "2m", "90s", "1h30m": a positive duration sets the loop's interval; anything else keeps
// the defaults.
void ApplyIntervalSetting(AutoUpdate& loop, const char* value);

}  // namespace trelm::autoupdate
