// The Core service unit of the layout before the Guardian, as the migration sees it through
// launchd: present while one of its labels is loaded or its unit file exists.
#pragma once

#include <memory>

#include "guardian/manager/collaborators.h"

namespace trelm::guardian {

std::shared_ptr<LegacyCoreLifecycle> SystemLegacyCoreLifecycle();

}  // namespace trelm::guardian
