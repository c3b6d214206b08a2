// `trelm status --watch`: long-polls the Guardian and prints one line (or one JSON document)
// per new status generation until interrupted, backing off while the Guardian is away. It
// refuses to start against a Guardian that does not declare long polling, so it never turns
// into a busy poll.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/protection/watch_probe.h"
#include "guardianapi/status.h"

namespace trelm::cli {

using watchProbeFunc = std::function<base::Result<watchProbe>(const base::Context&)>;
using watchFunc =
    std::function<base::Result<guardianapi::Status>(const base::Context&, std::uint64_t seen)>;
using backoffFunc = std::function<base::Duration(int failures)>;

// The loop over the Guardian at socket_path.
base::Status statusWatchLoop(const base::Context& ctx, std::ostream& out, bool json,
                             const std::string& socket_path);
base::Status statusWatchLoopWith(const base::Context& ctx, std::ostream& out, bool json,
                                 const watchProbeFunc& probe, const watchFunc& watch,
                                 const backoffFunc& backoff, base::Duration idle_delay);
base::Status requireStatusWatchCapability(const base::Context& ctx, const watchProbeFunc& probe);
// None, then 1, 2, 4, 8, 16 s, capped at 30 s; 30 s past ten failures.
base::Duration watchBackoff(int failures);
base::Status printWatchedStatus(std::ostream& out, bool json, const guardianapi::Status& status);

}  // namespace trelm::cli
