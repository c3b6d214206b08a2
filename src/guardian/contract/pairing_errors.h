// Refusals of the console's pairing start that the local API tells apart by identity.
#pragma once

#include "base/error.h"

namespace trelm::guardian {

inline const base::Sentinel ErrPairBadRole{"role must be manager or viewer"};
inline const base::Sentinel ErrPairLocked{
    "pairing is locked after too many wrong codes; try again in 10 minutes"};
inline const base::Sentinel ErrPairBusy{"another pairing is in progress"};

}  // namespace trelm::guardian
