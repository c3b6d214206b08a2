// The constructors the daemon runs with on this platform. The workers of later subsystems
// (incident reporter, menu-helper retirement, policy pusher, fleet issuer, fleet
// puller, fleet collector, fleet report sender, LAN API, application fan-out collector) have
// their place in the start order; those not built yet are not started.
#pragma once

#include <string>
#include <vector>

#include "guardian/daemon/lifecycle.h"

namespace trelm::guardian {

// The names of the workers in their start order.
std::vector<std::string> WorkerStartOrder();

// The running program's own path with links resolved: "/usr/local/bin/trelm" when the system
// does not say, the unresolved path when resolving fails.
std::string OwnExecutable();

// The platform's constructors; NewManager is the caller's (the protection manager).
DaemonConstructors PlatformDaemonConstructors(
    std::function<base::Result<ProtectionManager>(const ManagerParams&)> new_manager);

}  // namespace trelm::guardian
