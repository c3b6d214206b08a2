/*
 * Holds the two timing rules for the fallback: fallbackDue judges the outage from its record
 * alone, while claim remembers earlier tries.
 */
#include "guardian/fleet/fallback_claims.h"

#include "base/time_text.h"

namespace trelm::guardian {

bool serverDownCause(std::string_view cause) {
  return cause == "server_name_fails" || cause == "server_unreachable" || cause == "server_tunnel_failed";
}

bool fallbackDue(const guardianapi::TunnelDown& down, base::Clock::TimePoint now) {
  if (!serverDownCause(down.Cause)) return false;
  auto since = base::ParseRFC3339(down.Since);
  return since && now - since->time >= kFallbackAfterDown;
}

bool fallbackClaims::claim(const std::string& episode, const std::string& server, base::Clock::TimePoint now) {
  if (!started_ || episode != segment_) {
    segment_ = episode;
    started_ = true;
    at_.clear();
  }
  // A refusal keeps the old time, so tries at 0 s, 100 s and 180 s give true, false, true.
  if (auto last = at_.find(server); last != at_.end() && now - last->second < kFallbackServerSpacing) return false;
  at_[server] = now;
  return true;
}

}  // namespace trelm::guardian
