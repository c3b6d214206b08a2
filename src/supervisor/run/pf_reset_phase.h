// The capture step's pf reset: the teardown step that clears a leftover anchor, then one
// reset of the connections opened before the capture routes were in place.
#pragma once

#include <string>
#include <vector>

#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"

namespace trelm::supervisor::detail {

// Registers "flush trelm pf anchor" (whatever the mode), then runs the reset in the mode of
// options.PFReset and waits for it; never fails.
void resetRunPFConnections(teardownLedger& ledger, const Options& options,
                           const std::vector<std::string>& server_bypass,
                           const std::vector<std::string>& user_bypass);

}  // namespace trelm::supervisor::detail
