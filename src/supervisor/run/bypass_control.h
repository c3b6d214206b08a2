// The bypass and path-recovery phases as the run calls them, reading what they need from the
// run's control record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "supervisor/pathrecovery/operation.h"
#include "supervisor/run/control_inputs.h"

namespace trelm::supervisor::detail {

// The path recovery over the machine's underlay, the run's transport set, TUN device, bypass
// store, the configuration's bypass list and the runtime state; null when unavailable.
std::shared_ptr<pathRecoveryOperation> prepareRunPathRecoverer(const runControlInputs& control);

// The main slot's current link, then the UDP slot's when it is not empty.
std::vector<std::string> runCurrentLinks(const runTransports& transports);

// The ready hook's two bypass workers (refollow and route repair); nothing with NoHijack.
void startRunBypassWorkers(const runControlInputs& control);

}  // namespace trelm::supervisor::detail
