// Switching a running Core to another server: arm the switch, wait until the tunnel is
// healthy on it, then commit, or roll back when it does not come up. Every ending is one of
// four outcomes that callers tell apart.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace trelm::coreapi {

inline const base::Sentinel ErrSwitchArmFailed{"switch outcome: arm failed"};
inline const base::Sentinel ErrSwitchRolledBack{"switch outcome: rolled back"};
inline const base::Sentinel ErrSwitchRollbackFailed{"switch outcome: rollback failed"};
inline const base::Sentinel ErrSwitchCommitFailed{"switch outcome: commit failed"};

// The Core's worst case for an armed server switch: a bypass refresh of both links, then
// swaps of the main and UDP slots, each up to its health wait, and when the apply fails the
// swaps back. The arm request waits that long before it counts as unanswered.
inline constexpr auto kSwitchArmTimeout = std::chrono::seconds(10 + 4 * 25);
inline constexpr auto kSwitchHealthLimit = std::chrono::seconds(12);
inline constexpr auto kSwitchHealthPoll = std::chrono::milliseconds(500);

struct SwitchDeps {
  std::function<base::Status(const std::string& link, const std::string& udp)> Arm;
  std::function<bool()> Healthy;
  std::function<base::Status()> Commit;
  std::function<base::Status()> Rollback;
};

// The conversation over the Core's socket at `socket`.
SwitchDeps LiveSwitchDeps(const std::string& socket, base::Clock& clock = base::RealClock());

// Whether the Core's status showed a healthy tunnel before `limit` passed: the first fetch
// at once, then every 500 ms; a failed fetch counts as not healthy yet.
bool tunnelHealthyWithin(const std::string& socket, std::chrono::nanoseconds limit,
                         base::Clock& clock);

// No error when the switch was committed; otherwise an error whose text tells the user where
// they stand and that is also its outcome tag and its cause (base::Is finds both).
base::Status SwitchServer(const SwitchDeps& deps, const std::string& name, const std::string& link,
                          const std::string& udp_link);

}  // namespace trelm::coreapi
