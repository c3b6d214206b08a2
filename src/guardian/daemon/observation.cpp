#include "guardian/daemon/observation.h"

#include "base/http_client.h"
#include "coreapi/client.h"

namespace trelm::guardian {

observe::ObservedState ObserveThroughCoreSocket(const base::Context& ctx, const RuntimeReader& read) {
  observe::ObservedState observed;
  auto state = read(ctx);
  if (state) {
    observed.CoreSocket = tristate::Tristate::True;
    observed.TunnelHealthy = tristate::FromBool(state->TunnelHealthy);
  } else if (base::Is(state.error(), base::http::ErrConnectionRefused) ||
             base::Is(state.error(), base::http::ErrNoSocket)) {
    observed.CoreSocket = tristate::Tristate::False;
  }
  return observed;
}

observe::ObservedState LiveReconcileObservation(const base::Context& ctx) {
  return ObserveThroughCoreSocket(ctx, [](const base::Context& read_ctx) {
    return coreapi::FetchRuntimeStateContext(read_ctx, std::string(coreapi::kCoreSocketPath));
  });
}

}  // namespace trelm::guardian
