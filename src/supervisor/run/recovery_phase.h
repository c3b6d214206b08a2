// The run's network path recoverer: the underlay observed at start, the live recoverer over
// the run's transports, TUN device and bypass set, and the operation the control socket's
// "/v0/path-recovery" runs and reads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "confirm/engine.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/pathrecovery/operation.h"
#include "supervisor/pathrecovery/recoverer.h"
#include "supervisor/underlay/manager.h"

namespace trelm::supervisor::detail {

// The runtime state a recovered path must show.
struct recoveredRuntime {
  bool tunnelHealthy = false;
  bool dnsListening = false;
  bool routesInstalled = false;
  bool udpRequired = false;
  bool udpReady = false;
};

// The first thing missing: "main transport is unhealthy", "DNS listener is unavailable",
// "capture routes are not installed", "UDP transport is unhealthy".
base::Status checkRecoveredRuntime(const recoveredRuntime& state);

// Runs one change of the Core's routes through the live mutator's gate (liveMutator::
// changeRoutes), which refuses it once the stop's route restore has begun.
using routeChangeGate = std::function<base::Status(const std::function<base::Status()>&)>;

struct pathRecoveryInputs {
  std::shared_ptr<underlayManager> underlay;
  // Every route change of a recovery (the IPv6 block, the rebind) passes it; none when empty.
  routeChangeGate changeRoutes;
  // Rebuilds the main and UDP transports together (the run's transport set).
  std::function<base::Status(const base::Context&)> recoverTransports;
  tunHandle tun;
  std::vector<std::string> serverBypass;
  std::shared_ptr<const bypassStore> store;
  std::vector<std::string> userBypass;
  std::function<recoveredRuntime()> runtime;
  // Its change lock is the control lock the rebind holds.
  std::shared_ptr<confirm::Engine> engine;
  base::Clock* clock = nullptr;  // the real clock when null
};

// Everything the recoverer refers to, kept together for the run's lifetime.
class runPathRecovery {
 public:
  runPathRecovery(pathRecoveryInputs inputs, UnderlaySnapshot observed);
  runPathRecovery(const runPathRecovery&) = delete;
  runPathRecovery& operator=(const runPathRecovery&) = delete;

  pathRecoveryOperation& operation() { return operation_; }

 private:
  class transports final : public recoveryTransports {
   public:
    explicit transports(std::function<base::Status(const base::Context&)> recover)
        : recover_(std::move(recover)) {}
    base::Status Recover(const base::Context& ctx) override { return recover_(ctx); }

   private:
    std::function<base::Status(const base::Context&)> recover_;
  };

  pathRecoveryInputs inputs_;
  transports transports_;
  livePathRecoverer recoverer_;
  pathRecoveryOperation operation_;
};

// Null with NoHijack, or when the first observation fails (logged once: the path-recovery
// route then answers that it is unavailable).
std::shared_ptr<runPathRecovery> prepareRunPathRecoverer(const base::Context& ctx,
                                                        const Options& options,
                                                        pathRecoveryInputs inputs);

}  // namespace trelm::supervisor::detail
