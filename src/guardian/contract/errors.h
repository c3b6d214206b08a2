// Failures of the protection controller that its callers tell apart by identity.
#pragma once

#include <string>

#include "base/error.h"

namespace trelm::guardian {

inline const base::Sentinel ErrMutationBusy{"guardian is busy with another operation"};
inline const base::Sentinel ErrRecoveryIncomplete{"guardian startup recovery incomplete"};
inline const base::Sentinel ErrPathRecoveryShuttingDown{"Guardian path recovery is shutting down"};

// Carried (base::As) by a failed update: its machine code and, when the new version's Core
// failed to start, the Core's start-failure code.
struct UpdateError {
  std::string Code;
  std::string CoreStartFailure;
};

}  // namespace trelm::guardian
