// What an issue of manifests gives back: one outcome per fleet server, or one of the errors
// callers tell apart by identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

inline const base::Sentinel errFleetNotProtected{
    "protection is not on, so nothing is pushed (it would leave outside the tunnel)"};
inline const base::Sentinel errFleetNotInitialized{"no fleet on this machine"};
inline const base::Sentinel errFleetIssueBusy{"a fleet push is already running"};

struct pushOutcome {
  std::string Server;
  std::int64_t Pushed = 0;
  std::string Err;  // a "fleet_push_" code, empty on success
  std::vector<std::string> Missing;
  bool operator==(const pushOutcome&) const = default;
};

using fleetIssueFunc = std::function<base::Result<std::vector<pushOutcome>>(const base::Context&)>;

}  // namespace trelm::guardian
