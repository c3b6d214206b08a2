// What the reconcile loop sees of the machine each round. The Core's control socket answers for
// two facts: whether a Core serves, and whether its tunnel is healthy. The facts that need the
// diagnostics' own probes (capture routes, barrier, DNS, direct egress) stay unknown, so the loop
// never acts on them.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "guardian/observe/observed_state.h"

namespace trelm::guardian {

using RuntimeReader = std::function<base::Result<coreapi::RuntimeState>(const base::Context&)>;

// A refused connection or a missing socket proves no Core serves; any other failure proves
// nothing.
observe::ObservedState ObserveThroughCoreSocket(const base::Context& ctx, const RuntimeReader& read);

// Over "/var/run/trelm/core.sock".
observe::ObservedState LiveReconcileObservation(const base::Context& ctx);

}  // namespace trelm::guardian
