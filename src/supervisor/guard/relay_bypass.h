// The overlay relay bypass kept current in the background: the list the bypass store reads,
// refreshed with back-off until a fetch first succeeds and then every six hours. A failed or
// empty fetch never shrinks the list.
#pragma once

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::supervisor {

// The relay-map fetch's answer when the mesh VPN is not on this machine.
inline const base::Sentinel ErrNoTailscaleForBypass{"tailscale not present on this machine"};

inline constexpr std::chrono::seconds kBypassProbeFirstDelay{20};
inline constexpr std::chrono::seconds kBypassProbeMaxDelay{600};
inline constexpr std::chrono::hours kBypassProbeSettled{6};

using BypassFetch = std::function<base::Result<std::vector<std::string>>(const base::Context&)>;

// 6 h once a fetch succeeded; before that 20 s doubled per attempt, at most 600 s.
std::chrono::nanoseconds NextBypassProbeDelay(int attempt, bool ever_succeeded);

// The worker's fetch: the relay map (absent mesh VPN: no entries) merged with the relay
// prefixes of the other overlays; a relay-map failure other than the absence is returned.
BypassFetch OverlayAwareBypassFetch(BypassFetch relay_map,
                                    std::function<std::vector<std::string>()> overlay_relay);

class TailscaleBypassSource {
 public:
  explicit TailscaleBypassSource(std::vector<std::string> initial);

  std::vector<std::string> CIDRs() const;
  bool Succeeded() const;
  // Takes a non-empty fetched list; true when the list changed (as a multiset).
  bool Apply(const base::Result<std::vector<std::string>>& fetched);
  // The wait before the next fetch: longer after each failure until one succeeds, the
  // settled wait once one has.
  std::chrono::nanoseconds NextDelay() const;
  // One fetch of the schedule: applies a good list (logging a change) and returns the wait
  // before the next. One at a time.
  std::chrono::nanoseconds Refetch(const base::Context& ctx, const BypassFetch& fetch,
                                   const std::function<void(std::string_view)>& log);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> cidrs_;
  bool ever_succeeded_ = false;
  int attempt_ = 0;  // failed fetches since the last good one; only Refetch changes it
};

}  // namespace trelm::supervisor
