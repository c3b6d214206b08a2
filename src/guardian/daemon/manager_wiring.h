// The protection manager as the daemon builds it: the platform's store, health gate, barrier and
// DNS takeover around the Core runner, the barrier context the configuration asks for, and the
// clean-up of what a killed Core left behind once no Core is proven to run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "guardian/daemon/lifecycle.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

// The configuration, or an empty one when the file cannot be read or parsed.
config::Config LoadGuardianConfigOrDefault(const std::string& path);

// The options the daemon fills for the Manager, over the collaborators it was given.
ManagerOptions ManagerOptionsFor(const config::Config& cfg, const ManagerParams& params);

// At the first pass of the startup recovery: when the scan proves that no Core runs, what a
// killed Core left of its capture is removed before protection converges; a Core running, or a
// scan that proves nothing, leaves everything as it is.
RecoveryPass ClearResidueBeforeFirstPass(std::function<base::Result<std::vector<Process>>()> scan,
                                         std::function<void()> clear_residue, RecoveryPass pass);

base::Result<ProtectionManager> NewProtectionManager(const ManagerParams& params);

}  // namespace trelm::guardian
