// The JSON form of a recovery snapshot, the reply of the path-recovery route.
#pragma once

#include <string>

#include "supervisor/pathrecovery/recoverer.h"

namespace trelm::supervisor {

std::string PathRecoverySnapshotJSON(const PathRecoverySnapshot& snapshot);

}  // namespace trelm::supervisor
