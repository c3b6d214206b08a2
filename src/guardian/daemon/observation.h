// What the reconcile loop sees of the machine each round: the live observation over the Core's
// control socket "/var/run/trelm/core.sock", with every fact (capture routes, barrier, DNS
// takeover, Core socket, tunnel health, direct egress) measured on the machine itself.
#pragma once

#include "base/context.h"
#include "observe/observed_state.h"

namespace trelm::guardian {

observe::ObservedState LiveReconcileObservation(const base::Context& ctx);

}  // namespace trelm::guardian
