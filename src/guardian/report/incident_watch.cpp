/*
 * Each observation extends or ends a bad spell, which is timed from its first bad observation. The
 * spell's length decides when the stuck incident fires and when protection counts as unhealthy.
 * Calls to toggled only store times, and the next observe judges them against that unhealthy mark.
 */
#include "guardian/report/incident_watch.h"

#include <algorithm>
#include <array>

namespace trelm::guardian {
namespace {

bool IsBadState(std::string_view state) {
  static constexpr std::array<std::string_view, 4> kBad = {"blocked", "starting", "recovering", "needs_attention"};
  return std::ranges::find(kBad, state) != kBad.end();
}

// Far more toggles than any window needs; older ones are dropped first.
constexpr std::size_t kMaxToggles = 64;

}  // namespace

std::vector<incident> incidentWatch::observe(base::TimePoint now, bool desired_on, std::string_view state) {
  std::vector<incident> raised;
  // A long silence restarts the timing but leaves stuckFired set, so a spell already reported
  // stays reported.
  if (lastObserve && now - *lastObserve > sleepGap) badSince.reset();
  lastObserve = now;
  if (desired_on && IsBadState(state)) {
    if (!badSince) badSince = now;
    auto bad_for = now - *badSince;
    if (bad_for >= unhealthyFor) lastUnhealthy = now;
    // A needs-attention state is reported by the Manager itself.
    if (bad_for >= stuckAfter && !stuckFired && state != "needs_attention") {
      stuckFired = true;
      raised.push_back({.signature = "stuck:" + std::string(state),
                        .failure = {.Code = "not_recovered", .Stage = std::string(state), .ErrorCode = ""}});
    }
  } else {
    // Switching protection off also lands here and ends the spell.
    badSince.reset();
    stuckFired = false;
  }
  std::erase_if(toggles, [&](base::TimePoint t) { return now - t > toggleWindow; });
  if (toggles.size() >= togglesNeeded && lastUnhealthy && now - *lastUnhealthy <= toggleWindow) {
    // Emptied so that the same toggles cannot raise the incident again on the next observation.
    toggles.clear();
    raised.push_back({.signature = "user_toggling", .failure = {.Code = "user_toggling", .Stage = "", .ErrorCode = ""}});
  }
  return raised;
}

void incidentWatch::toggled(base::TimePoint now) {
  if (toggles.size() >= kMaxToggles) toggles.erase(toggles.begin());
  toggles.push_back(now);
}

}  // namespace trelm::guardian
