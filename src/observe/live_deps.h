// The live sources of an observation: the Core's runtime state over its control socket (read
// at most once per observation), the routing table through `route -n get`, the installer's DNS
// inspection of the default network service, the scoped direct-egress lookup and the system
// clock.
#pragma once

#include <string>

#include "observe/observe.h"

namespace trelm::observe {

// A fresh value for each observation: the runtime read is shared by its two facts.
Deps LiveDeps(std::string core_socket);

}  // namespace trelm::observe
