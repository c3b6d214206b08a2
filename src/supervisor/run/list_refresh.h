// The start of the China lists' background refresh: wanted in split mode with automatic
// updates on and the lists not overridden; the lists are downloaded through the tunnel itself.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "route/router.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor::detail {

using routerRebuild = std::function<base::Result<route::Router>()>;

// Whether the lists are refreshed at all.
bool listRefreshWanted(const config::Config& config, bool global, bool lists_overridden);

// When wanted: the worker "china-list-refresh" and its log line with the interval.
void startRunListRefresh(const base::Context& ctx, const config::Config& config, bool global,
                         bool lists_overridden, std::shared_ptr<dialer::Dialer> dialer,
                         std::shared_ptr<liveTunnel> main, routerRebuild rebuild,
                         workerRegistry& workers);

}  // namespace trelm::supervisor::detail
