/*
 * Each tick feeds tunnel health into the watch, which runs the refollow callback once a spell has
 * lasted long enough and the last attempt is old enough. A healthy tick ends the spell but keeps
 * the attempt time, so the spacing also holds across spells.
 */
#include "supervisor/pathrecovery/refollow.h"

#include "base/log.h"

namespace trelm::supervisor::detail {

bool shouldRefollowServerBypass(std::chrono::nanoseconds unhealthyFor,
                                std::optional<std::chrono::nanoseconds> sinceLast) {
  if (unhealthyFor < kBypassRefollowAfter) return false;
  return !sinceLast || *sinceLast >= kBypassRefollowInterval;
}

bool refollowWatch::tick(TimePoint now, bool healthy) {
  if (healthy) {
    spellStart_.reset();
    return false;
  }
  if (!spellStart_) spellStart_ = now;
  std::optional<std::chrono::nanoseconds> sinceLast;
  if (lastAttempt_) sinceLast = now - *lastAttempt_;
  if (!shouldRefollowServerBypass(now - *spellStart_, sinceLast)) return false;
  // Stored before the callback runs, so a failed refollow waits the full interval too.
  lastAttempt_ = now;
  return true;
}

void refollowOnTick(const base::Context& ctx, refollowWatch& watch, bool healthy,
                    const std::function<base::Status(const base::Context&)>& refollow,
                    refollowWatch::TimePoint now) {
  if (!watch.tick(now, healthy)) return;
  if (auto s = refollow(ctx); !s) {
    base::Log("server_bypass_refollow failed (the bypass is left as it was): {}", s.error());
  }
}

}  // namespace trelm::supervisor::detail
