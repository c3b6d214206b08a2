// What a new manifest changes in the client configuration, worked out before anything is
// written: the servers to adopt (updating, renaming or adding entries), the entries to
// remove, the server to switch to, whether the server in use left the fleet, and whether the
// global flag must be applied. A pure function of the configuration, the record and the
// manifest.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "fleet/records.h"
#include "guardian/fleet/member_state.h"
#include "setup/servers.h"

namespace trelm::guardian {

struct applyPlan {
  std::vector<setup::AdoptedServer> Servers;
  std::vector<std::string> ids;  // the fleet id of each adopted server
  std::string SwitchTo;          // the adopted name carrying the current server's changed links
  bool CurrentRemoved = false;
  fleet::Rules Rules;
  bool GlobalChanged = false;
  std::vector<std::string> Remove;  // local names, in ascending order of their fleet ids
};

// The adoption's error when a server's credential cannot be placed or its name is unusable.
base::Result<applyPlan> planApply(const config::Config& config, const memberState& state,
                                  const fleet::Manifest& manifest);

}  // namespace trelm::guardian
