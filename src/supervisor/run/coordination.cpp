/*
 * Builds the transport swappers of a run, joins them in one set, and optionally starts a worker
 * that fails over between the configured transports. The swappers share one generation, so
 * stopping the set makes later swaps fail in either slot. The lifetime's stop hook and the
 * failover worker each share ownership of the whole group.
 */
#include "supervisor/run/coordination.h"

#include "base/clock.h"
#include "base/log.h"
#include "supervisor/auxproxy/aux_proxy.h"
#include "supervisor/transport/failover.h"
#include "supervisor/transport/names.h"

namespace trelm::supervisor::detail {

std::shared_ptr<runTransports> coordinateRunTransports(
    const base::Context& ctx, const config::Config& config, dialer::Dialer& dialer,
    const runMainTransport& main, runTransportLifetime& lifetime, workerRegistry& workers) {
  auto generation = std::make_shared<transportGeneration>();
  auto transports = std::make_shared<runTransports>();
  transports->main = std::make_unique<transportSwapper>(
      transportSwapperOptions{.generation = generation,
                              .lt = main.live,
                              .d = &dialer,
                              .build = main.builder,
                              .auxiliary = main.auxiliary,
                              .healthTimeout = main.health_timeout,
                              .ctx = ctx,
                              .link = config.server});
  // The live UDP tunnel decides whether this slot exists; a configured UDP link alone does not
  // create it.
  if (lifetime.udp) {
    transports->udp = std::make_unique<transportSwapper>(
        transportSwapperOptions{.generation = generation,
                                .lt = lifetime.udp,
                                .d = &dialer,
                                .build = main.builder,
                                .healthTimeout = main.health_timeout,
                                .ctx = ctx,
                                .udp = true,
                                .link = config.udp.transport});
  }
  // Comes after both swappers because the set refers to them. The UDP pointer is null when there
  // is no such slot.
  transports->set = newLiveTransportSet(*transports->main, transports->udp.get(), dialer);
  lifetime.stop_set = [transports] { transports->set->Stop(); };

  // A list of one has nothing to fail over to, so two entries are the least that start the worker.
  if (config.transports.size() > 1) {
    base::Log("multi-transport failover enabled: {} transports, main={}",
              config.transports.size(), transportLabel(config.transports.front()));
    // The worker runs on after this function returns, hence its own copy of the list and a share
    // of the transports.
    workers.start(ctx, "transport-failover",
                  [transports, list = config.transports](const base::Context& worker_ctx) {
                    transports->main->runFailover(worker_ctx, list, failoverTiming{},
                                                  base::RealClock());
                  });
  }
  return transports;
}

// The main link is always first, even if empty, while an empty UDP link is left out. Main "A" with
// UDP "" gives {"A"}; the same link in both slots appears twice.
std::vector<std::string> runCurrentLinks(const runTransports& transports) {
  std::vector<std::string> links{transports.main->currentLink()};
  if (transports.udp) {
    if (auto udp = transports.udp->currentLink(); !udp.empty()) links.push_back(std::move(udp));
  }
  return links;
}

}  // namespace trelm::supervisor::detail
