// While the tunnel to the server in use is down, the member reaches the fleet through the
// other fleet servers by way of the Core's blob relay. These are the rules both the puller
// and the report sender follow: only for a server-side outage that has lasted a minute, and
// each other server at most once every 3 minutes within one outage.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/clock.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kFallbackAfterDown{60};
inline constexpr std::chrono::seconds kFallbackServerSpacing{180};
inline constexpr std::size_t kFallbackServersPerPass = 5;

// "server_name_fails", "server_unreachable" or "server_tunnel_failed".
bool serverDownCause(std::string_view cause);

// A server-down record whose `since` reads as RFC 3339 at least 60 s before now.
bool fallbackDue(const guardianapi::TunnelDown& down, base::Clock::TimePoint now);

// The servers tried within one outage (the record's `since`); a new outage starts afresh.
class fallbackClaims {
 public:
  // Whether the server may be tried now; if so, now is its last try.
  bool claim(const std::string& episode, const std::string& server, base::Clock::TimePoint now);

 private:
  std::string segment_;
  bool started_ = false;
  std::map<std::string, base::Clock::TimePoint> at_;
};

}  // namespace trelm::guardian
