// Everything one Core start needs to answer DNS: the fake-address pool, the responder with
// its static records (transport servers and hosts overrides), the optional UDP listener
// for the system resolver, split DNS for configured domains and overlay networks, and the
// fake-address filter. Built once on the start task, before any flow exists.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "config/config.h"
#include "dns/listener.h"
#include "dns/responder.h"
#include "fakeip/pool.h"
#include "hostnet/dialer.h"
#include "splitdns/set.h"

namespace trelm::supervisor {

using HostAddrs = std::map<std::string, std::vector<base::IPAddr>>;

// One overlay network's DNS suffix and the resolver that answers for it.
struct OverlaySplitRoute {
  std::string Suffix;
  std::string Resolver;
};

// What the DNS wiring takes from the platform and the bypass set.
struct DNSPlatform {
  // The Core's direct dialer; every forwarder and DoH request dials through it.
  std::shared_ptr<const hostnet::ContextDialer> direct_dialer;
  // The server bypass resolution over the system resolver (host → addresses); none
  // resolves nothing.
  std::function<base::Result<HostAddrs>(const config::Config&)> resolve_servers;
  // The overlay tenants present now, kept as they are for the bypass preparation.
  std::function<std::any()> detect_overlays;
  // The split routes of those tenants, sorted by suffix.
  std::function<std::vector<OverlaySplitRoute>(const std::any& tenants)> overlay_split_routes;
};

// Registers one undo step on the run's teardown ledger.
using RegisterUndo = std::function<void(std::string name, std::function<void()> undo)>;

struct DNSOptions {
  // The UDP listen address from the command line ("127.0.0.1:53"); empty for none.
  std::string listen_dns;
  // Marks configuration faults (the start-failure code's ErrConfig) when given.
  const base::Sentinel* config_fault = nullptr;
  // Certificate authorities for DNS-over-HTTPS servers; empty trusts the system's store.
  std::string doh_ca_file;
};

struct runDNS {
  std::shared_ptr<fakeip::Pool> pool;
  std::shared_ptr<dns::Server> server;
  std::shared_ptr<splitdns::Set> splitDirect;
  std::string serverHost;
  HostAddrs serverStatic;
  HostAddrs staticA;
  std::any overlays;
  bool listening = false;
  std::shared_ptr<dns::PacketListener> listener;
  bool udpEnabled = false;
};

struct MergedHosts {
  HostAddrs merged;
  std::map<std::string, base::IPAddr> applied;
  std::vector<std::string> ignored;  // sorted
};

// The servers' addresses with the user's overrides added; an override for a name that is
// a transport server's (after normalising) is ignored, never replacing its addresses.
MergedHosts mergeHostOverrides(const HostAddrs& servers,
                               const std::map<std::string, base::IPAddr>& overrides);

// One route per configured split rule (its domains, its servers as configured), then one
// per overlay route: "*.<suffix>" and the suffix, served by the normalised resolver.
std::vector<dns::SplitRoute> buildSplitRoutes(const std::vector<config::SplitRule>& rules,
                                              const std::vector<OverlaySplitRoute>& overlays);

// The fake-address filter's server: a DoH address unchanged, else the normalised
// "host:port".
std::string fakeipFilterServer(const std::string& china);

// Builds the record in the order of the Core's start; registers "close DNS listener"
// when a listener was opened. Errors: "resolving the server IP: %w", "building the
// fake-IP pool: %w", "applying the hosts overrides: %w" (configuration faults), the
// server resolution's and the listener's errors unchanged.
base::Result<runDNS> prepareRunDNS(const config::Config& config, const DNSPlatform& platform,
                                   const RegisterUndo& register_undo, const DNSOptions& options);

}  // namespace trelm::supervisor
