// The network observer the daemon runs while protection is desired on: the kernel's route,
// interface and address notices, the generation from the default route and its interface,
// and path recoveries asked of the daemon's one path recovery.
#pragma once

#include <memory>

#include "guardian/daemon/observer_life.h"
#include "guardian/underlay/observer.h"

namespace trelm::guardian {

std::shared_ptr<NetworkObserver> NewPlatformNetworkObserver(
    std::shared_ptr<underlay::RecoveryRequester> recoveries);

}  // namespace trelm::guardian
