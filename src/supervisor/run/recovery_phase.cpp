#include "supervisor/run/recovery_phase.h"

#include "base/log.h"

namespace trelm::supervisor::detail {

base::Status checkRecoveredRuntime(const recoveredRuntime& state) {
  const char* missing = nullptr;
  if (!state.tunnelHealthy) {
    missing = "main transport is unhealthy";
  } else if (!state.dnsListening) {
    missing = "DNS listener is unavailable";
  } else if (!state.routesInstalled) {
    missing = "capture routes are not installed";
  } else if (state.udpRequired && !state.udpReady) {
    missing = "UDP transport is unhealthy";
  }
  if (missing != nullptr) return base::Fail(base::Error(missing));
  return base::Ok();
}

runPathRecovery::runPathRecovery(pathRecoveryInputs inputs, UnderlaySnapshot observed)
    : inputs_(std::move(inputs)),
      transports_(inputs_.recoverTransports),
      recoverer_(*inputs_.underlay, transports_, inputs_.tun, std::move(observed),
                 inputs_.serverBypass, inputs_.store.get(), inputs_.userBypass,
                 [this](const base::Context& ctx) -> base::Status {
                   if (auto capture = inputs_.underlay->ValidateCapture(ctx, inputs_.tun);
                       !capture) {
                     return capture;
                   }
                   return checkRecoveredRuntime(inputs_.runtime());
                 },
                 &inputs_.engine->ChangeLock()),
      operation_(recoverer_, inputs_.clock != nullptr ? *inputs_.clock : base::RealClock()) {}

std::shared_ptr<runPathRecovery> prepareRunPathRecoverer(const base::Context& ctx,
                                                        const Options& options,
                                                        pathRecoveryInputs inputs) {
  if (options.NoHijack || !inputs.underlay) return nullptr;
  auto observed = inputs.underlay->Observe(ctx);
  if (!observed) {
    base::Log("network path recovery unavailable: the initial underlay observation failed: {}",
              observed.error());
    return nullptr;
  }
  return std::make_shared<runPathRecovery>(std::move(inputs), std::move(*observed));
}

}  // namespace trelm::supervisor::detail
