// What the run has made by the time its control socket starts, gathered in one record the
// run keeps: the control phase takes its values from here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "confirm/engine.h"
#include "supervisor/blobvia/runner.h"
#include "supervisor/bypass/refresh.h"
#include "supervisor/control/route_hooks.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/pathrecovery/operation.h"
#include "supervisor/run/capture_phase.h"
#include "supervisor/run/coordination.h"
#include "supervisor/run/data_plane.h"
#include "supervisor/run/rule_services.h"
#include "supervisor/transport/mutator.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor::detail {

// Filled by the control socket's ready hook before it serves; either action may stay empty.
struct runControlReadiness {
  // Reinstalls the capture routes when the readiness test says they are not installed.
  std::function<base::Status(const base::Context&, std::function<bool()>)> reinstallRoutes;
  // Router mode only: refreshes LAN forwarding after the router's server list changed.
  std::function<base::Status(const base::Context&)> refreshRouter;
};

struct runControlInputs {
  // The run's context and the Core's shutdown action (it cancels that context).
  base::Context ctx;
  base::CancelFunc shutdown;
  // Owned by the run, alive until it returns.
  const config::Config* config = nullptr;
  const Options* options = nullptr;
  std::shared_ptr<workerRegistry> workers;
  teardownLedger* ledger = nullptr;

  std::shared_ptr<runTransportLifetime> lifetime;  // lifetime->main is the live main tunnel
  std::function<bool()> udp_health;                // empty without a UDP transport
  runDataPlane plane;                              // counters, dialer, direct dialer
  std::string server_host;                         // found by the DNS setup
  bool dns_listening = false;

  std::shared_ptr<confirm::Engine> engine;
  std::shared_ptr<runTransports> transports;  // swappers and the transport set
  std::shared_ptr<liveMutator> mutator;
  captureRecord capture;  // TUN handle, server bypass, bypass store, route readiness
  runRuleServices rules;  // rebuild, reload, rule history
  std::shared_ptr<runControlReadiness> readiness = std::make_shared<runControlReadiness>();

  bypassWiring bypass;                  // the store, its refresher, the runtime server bypass
  std::shared_ptr<routeHooks> routes;   // refollow, re-assert, reinstall, router refresh
  std::shared_ptr<pathRecoveryOperation> recovery;  // null when path recovery is unavailable
  // The "/v0/blob-via" route's runner; the control phase hands blobViaHandlerFor(blob_via)
  // (supervisor/blobvia/control_route.h) to the server.
  std::shared_ptr<blobViaRunner> blob_via;
};

}  // namespace trelm::supervisor::detail
