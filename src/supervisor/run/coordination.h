// The run's transport coordination: one generation shared by a swapper per slot and the
// transport set, through which every later change of transport goes (swaps, recovery,
// failover and the final stop), and the failover worker when several transports are listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/transport/set.h"
#include "supervisor/transport/swapper.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor::detail {

// The swappers and the set of one run. The set's slots refer to the swappers, so the three
// live and die together.
struct runTransports {
  std::unique_ptr<transportSwapper> main;
  std::unique_ptr<transportSwapper> udp;  // null without a dedicated UDP transport
  std::shared_ptr<liveTransportSet> set;
};

// The main slot's current link, then the UDP slot's when it is not empty.
std::vector<std::string> runCurrentLinks(const runTransports& transports);

// Makes the swappers and the set, hands the set's stop to the lifetime (so "stop transport"
// stops through it), and starts "transport-failover" when more than one transport is
// configured. The main slot moves `main.auxiliary` (the fixed HTTP proxy, when open) along.
std::shared_ptr<runTransports> coordinateRunTransports(
    const base::Context& ctx, const config::Config& config, dialer::Dialer& dialer,
    const runMainTransport& main, runTransportLifetime& lifetime, workerRegistry& workers);

}  // namespace trelm::supervisor::detail
