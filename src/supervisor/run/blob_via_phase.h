// The run's blob relay: the runner the control socket's "/v0/blob-via" route uses, with the
// teardown step that stops a relay's tunnel when the run ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "supervisor/blobvia/runner.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"

namespace trelm::supervisor::detail {

// current_links: the main transport's link, then the UDP transport's when it is not empty.
// Registers "stop blob-via tunnel".
std::shared_ptr<blobViaRunner> startRunBlobVia(const base::Context& run_ctx,
                                               const TunnelBuildFn& builder,
                                               std::function<std::vector<std::string>()> current_links,
                                               teardownLedger& ledger);

}  // namespace trelm::supervisor::detail
