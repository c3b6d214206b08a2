// The protection manager as the daemon builds it over the platform's runner, store, barrier,
// DNS takeover and health gate.
#pragma once

#include "guardian/daemon/lifecycle.h"

namespace trelm::guardian {

base::Result<ProtectionManager> NewProtectionManager(const ManagerParams& params);

}  // namespace trelm::guardian
