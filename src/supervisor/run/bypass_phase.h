// The run's bypass preparation: the live bypass set seeded with the servers the DNS setup
// resolved and the overlay relay prefixes, and the refresher that keeps it following the
// configuration and the servers' addresses.
#pragma once

#include <memory>

#include "config/config.h"
#include "hostnet/dialer.h"
#include "supervisor/bypass/refresh.h"
#include "supervisor/dns/run_dns.h"
#include "supervisor/lifecycle/options.h"

namespace trelm::supervisor::detail {

// `relayPrefixes` gives the overlay relay bypass of the moment (empty function: none). The
// refresher resolves through the configuration's upstream resolver over `direct` and hands
// new static answers to the DNS server together with its split-DNS set.
bypassWiring prepareRunBypass(const config::Config& config, const Options& options,
                              const runDNS& dns,
                              std::shared_ptr<const hostnet::ContextDialer> direct,
                              extraCIDRsFn relayPrefixes);

}  // namespace trelm::supervisor::detail
