// The run's fixed HTTP proxy: opened once the first main transport is healthy, relaying to
// that child's private HTTP inbound, and closed by the teardown.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor::detail {

// Nothing without `http_proxy`. Otherwise listens on it (stored in main.auxiliary) and
// registers "close auxiliary proxy".
base::Status openRunAuxiliaryProxy(const config::Config& config, runMainTransport& main,
                                   teardownLedger& ledger);

}  // namespace trelm::supervisor::detail
