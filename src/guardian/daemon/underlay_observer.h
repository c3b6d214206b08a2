// The network observer the daemon runs while protection is desired on: the kernel's route,
// interface and address notices, the generation from the default route and its interface,
// and path recoveries asked of the Core.
#pragma once

#include <memory>

#include "guardian/daemon/observer_life.h"

namespace trelm::guardian {

std::shared_ptr<NetworkObserver> NewPlatformNetworkObserver();

}  // namespace trelm::guardian
