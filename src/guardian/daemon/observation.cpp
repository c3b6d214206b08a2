/*
 * Takes one observation per call, with live dependencies built anew over the path of the Core's
 * control socket.
 */
#include "guardian/daemon/observation.h"

#include <string>

#include "coreapi/client.h"
#include "observe/live_deps.h"
#include "observe/observe.h"

namespace trelm::guardian {

observe::ObservedState LiveReconcileObservation(const base::Context& ctx) {
  return observe::Observe(ctx, observe::LiveDeps(std::string(coreapi::kCoreSocketPath)));
}

}  // namespace trelm::guardian
