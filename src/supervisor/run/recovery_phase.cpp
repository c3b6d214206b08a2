/*
 * Builds the recoverer that moves a run to a new underlay. prepareRunPathRecoverer takes the first
 * observation, which becomes the recoverer's starting snapshot. The runPathRecovery constructor
 * then wraps the underlay manager so that route changes go through the gate, and hands the
 * recoverer a verification callback that asks about the capture first and the runtime state
 * second.
 */
#include "supervisor/run/recovery_phase.h"

#include "base/log.h"

namespace trelm::supervisor::detail {

// Reports one problem at a time: with the tunnel healthy but DNS and routes both down, only the
// DNS message comes back. UDP counts only when udpRequired is set.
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

namespace {

// The underlay manager whose route changes pass the gate; its reads go straight through.
class gatedUnderlay final : public underlayManager {
 public:
  gatedUnderlay(std::shared_ptr<underlayManager> inner, routeChangeGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  base::Result<UnderlaySnapshot> Observe(const base::Context& ctx) override {
    return inner_->Observe(ctx);
  }
  base::Status Rebind(const base::Context& ctx, const tunHandle& tun,
                      const UnderlaySnapshot& previous, const UnderlaySnapshot& next,
                      const std::vector<std::string>& serverBypass,
                      const std::vector<std::string>& userBypass) override {
    // The gate's status is the rebind's status, so a refusal reaches the recoverer as a failed
    // rebind. The lambda borrows its arguments by reference, so a gate must run it before
    // returning and not keep it for later.
    return gate_(
        [&] { return inner_->Rebind(ctx, tun, previous, next, serverBypass, userBypass); });
  }
  base::Status ValidateCapture(const base::Context& ctx, const tunHandle& tun) override {
    return inner_->ValidateCapture(ctx, tun);
  }
  base::Status BlockIPv6(const base::Context& ctx) override {
    return gate_([&] { return inner_->BlockIPv6(ctx); });
  }

 private:
  std::shared_ptr<underlayManager> inner_;
  routeChangeGate gate_;
};

pathRecoveryInputs gated(pathRecoveryInputs inputs) {
  if (inputs.changeRoutes && inputs.underlay) {
    inputs.underlay = std::make_shared<gatedUnderlay>(inputs.underlay, inputs.changeRoutes);
  }
  return inputs;
}

}  // namespace

// Member order matters: inputs_ is wrapped first because the later members are built from objects
// it owns. The verification callback also captures this, so the object must stay at one address
// once built.
runPathRecovery::runPathRecovery(pathRecoveryInputs inputs, UnderlaySnapshot observed)
    : inputs_(gated(std::move(inputs))),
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
