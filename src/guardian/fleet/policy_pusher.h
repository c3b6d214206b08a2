// The policy pusher: while protection is on, keeps the user's global flag and direct and
// proxy rules sealed in the sync store of the server in use, for the user's phone. A rule
// set already pushed under the same identifier is not pushed again; failed puts back off
// from 60 s to an hour, and a failure repeated word for word is logged once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "guardian/fleet/blob_transport.h"

namespace trelm::config {
struct Config;
}

namespace trelm::guardian {

inline constexpr base::Duration policySyncMaxBackoff = std::chrono::seconds(3600);
inline constexpr base::Duration kPolicySyncTick = std::chrono::seconds(60);

struct PolicyPusherOptions {
  std::string config_path;
  std::string state_path;                // "/var/lib/trelm/policy-sync.json"
  std::function<bool()> protection_on;  // the Guardian publishes "protected"
  DialFunc dial;                         // dialThroughTunnel in the daemon
  // What the Core runs. While it still runs another server than the configuration's current
  // one (a switch under way), the tunnel leads to that other server's store, so the pass waits.
  std::function<coreapi::RuntimeState(const base::Context&)> running_state;
  base::Clock* clock = &base::RealClock();
  base::Duration tick = kPolicySyncTick;
};

class policyPusher {
 public:
  explicit policyPusher(PolicyPusherOptions options);

  // One pass at once and one on every tick until ctx ends; a failed pass is logged
  // "guardian_policy_sync_failed err=%v".
  void Run(const base::Context& ctx);
  // One pass; the failure to log, or none (also for the silent cases).
  base::Status pass(const base::Context& ctx);

 private:
  using ModTime = std::int64_t;  // nanoseconds since the epoch

  base::Status failedPut(const base::Error& err);
  bool tunnelLeadsElsewhere(const base::Context& ctx, const config::Config& config) const;

  PolicyPusherOptions options_;
  std::optional<ModTime> lastMod_;
  int failures_ = 0;
  std::optional<base::Clock::TimePoint> retryAt_;
  std::string lastErr_;
  bool wasProtected_ = false;
};

namespace detail {
// The wait after the n-th consecutive failure (n from 1): 60 s doubled each time, at most
// policySyncMaxBackoff.
base::Duration policySyncBackoff(int failures);
// The "pushed" map of the state file; empty when it is missing or unreadable.
std::map<std::string, std::string> loadPolicySyncState(const std::string& path);
base::Status savePolicySyncState(const std::string& path, const std::map<std::string, std::string>& pushed);
}  // namespace detail

}  // namespace trelm::guardian
