// When to re-resolve the servers behind an unhealthy tunnel: after two minutes of one
// unhealthy spell, and at most once every five minutes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"

namespace trelm::supervisor::detail {

inline constexpr std::chrono::seconds kBypassRefollowTick{30};
inline constexpr std::chrono::seconds kBypassRefollowAfter{120};
inline constexpr std::chrono::seconds kBypassRefollowInterval{300};

// `sinceLast` is nullopt when no attempt was made yet (unbounded).
bool shouldRefollowServerBypass(std::chrono::nanoseconds unhealthyFor,
                                std::optional<std::chrono::nanoseconds> sinceLast);

// The watch's state between ticks: the unhealthy spell's start and the last attempt.
class refollowWatch {
 public:
  using TimePoint = base::TimePoint;
  // Whether to attempt a refollow at this tick; an attempt is recorded as made.
  bool tick(TimePoint now, bool healthy);

 private:
  std::optional<TimePoint> spellStart_;
  std::optional<TimePoint> lastAttempt_;
};

// One tick of the watch at `now`: refollows when due; a refollow error is logged and the
// bypass left as it was.
void refollowOnTick(const base::Context& ctx, refollowWatch& watch, bool healthy,
                    const std::function<base::Status(const base::Context&)>& refollow,
                    refollowWatch::TimePoint now);

}  // namespace trelm::supervisor::detail
