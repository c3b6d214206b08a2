// What the deep test needs of the root helper's launch: the failure that means the user did
// not grant administrator rights.
#pragma once

#include "base/error.h"

namespace trelm::leakserve {

// The password prompt was cancelled or never answered.
inline const base::Sentinel ErrNotAuthorized{"not authorized"};

}  // namespace trelm::leakserve
