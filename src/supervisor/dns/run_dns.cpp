/*
 * Assembles the DNS side of one start: it checks the configuration, builds the fake-address pool
 * and the responder, then adds static records, the listener, split routes and the fake-address
 * filter in that order. One set of direct names is handed to the static, split and filter steps,
 * and split routes and the filter share one forwarder, created only when either needs it. A
 * failing step returns its error at once, and an opened listener is left to the registered undo
 * step.
 */
#include "supervisor/dns/run_dns.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "dns/forwarder.h"
#include "route/domain_set.h"
#include "supervisor/dns/brain.h"
#include "supervisor/dns/dns_helpers.h"
#include "supervisor/dns/resolvers.h"
#include "supervisor/dns/upstream_forwarder.h"
#include "tunnel/link.h"

namespace trelm::supervisor {

namespace {

constexpr std::uint32_t kFakeTTL = 1;

std::shared_ptr<const route::DomainSet> DomainSetOf(const std::vector<std::string>& patterns) {
  return std::make_shared<const route::DomainSet>(route::NewDomainSet(patterns));
}

// The logged reason can be fixed text because a clash with a transport server's name is the only
// way into the ignored list.
void LogMergedHosts(const MergedHosts& hosts) {
  for (const std::string& host : hosts.ignored) {
    base::Log("hosts_override_ignored host={} reason=transport_server", host);
  }
  for (const auto& [host, addr] : hosts.applied) {
    base::Log("hosts_override_applied host={} addr={}", host, addr.String());
  }
}

// Split routes and the fake-address filter share the responder's one forwarder, so it
// must reach both kinds of server the configuration can name.
std::shared_ptr<dns::Forwarder> NewForwarder(const DNSPlatform& platform,
                                             const DNSOptions& options) {
  return std::make_shared<UpstreamForwarder>(
      dns::NewUDPForwarder(platform.direct_dialer),
      newDoHClient(platform.direct_dialer, options.doh_ca_file));
}

// Needs out.server to be set already, as the listener answers through it.
base::Status OpenListener(runDNS& out, const std::string& address,
                          const RegisterUndo& register_undo) {
  auto listener = dns::ListenUDP(address, out.server);
  if (!listener) return base::Fail(listener.error());
  out.listener = std::move(*listener);
  out.listening = true;
  if (register_undo) {
    // The closure holds its own reference, so the listener can still be closed after a later step
    // fails and the record is gone.
    register_undo("close DNS listener", [listener = out.listener] { listener->Close(); });
  }
  base::Log("local DNS listening on udp://{}", out.listener->LocalAddr());
  return base::Ok();
}

}  // namespace

MergedHosts mergeHostOverrides(const HostAddrs& servers,
                               const std::map<std::string, base::IPAddr>& overrides) {
  MergedHosts out;
  out.merged = servers;
  std::set<std::string> taken;
  // Normalised names serve only for the comparison; the merged map keeps each host as it was
  // written.
  for (const auto& [host, addrs] : servers) taken.insert(config::NormalizeHostName(host));
  for (const auto& [host, addr] : overrides) {
    if (taken.contains(config::NormalizeHostName(host))) {
      out.ignored.push_back(host);
      continue;
    }
    out.merged[host] = {addr};
    out.applied[host] = addr;
  }
  std::sort(out.ignored.begin(), out.ignored.end());
  return out;
}

std::vector<dns::SplitRoute> buildSplitRoutes(const std::vector<config::SplitRule>& rules,
                                              const std::vector<OverlaySplitRoute>& overlays) {
  std::vector<dns::SplitRoute> routes;
  for (const config::SplitRule& rule : rules) {
    routes.push_back({.Match = DomainSetOf(rule.domains), .Servers = rule.servers});
  }
  for (const OverlaySplitRoute& overlay : overlays) {
    routes.push_back({.Match = DomainSetOf({"*." + overlay.Suffix, overlay.Suffix}),
                      .Servers = {normalizeDNSServerAddr(overlay.Resolver)}});
  }
  return routes;
}

std::string fakeipFilterServer(const std::string& china) {
  // Tested first, because normalising is meant for host and port text and would treat a URL as a
  // host name.
  if (isDoHAddress(china)) return china;
  return normalizeDNSServerAddr(china);
}

base::Result<runDNS> prepareRunDNS(const config::Config& config, const DNSPlatform& platform,
                                   const RegisterUndo& register_undo, const DNSOptions& options) {
  // Only faults in the configuration pass through here. Failures of the server resolution or the
  // listener are returned unmarked, so the caller can tell them apart.
  auto config_fault = [&](base::Error err) {
    return base::Fail(markConfigFault(std::move(err), options.config_fault));
  };
  runDNS out;
  auto host = tunnel::ServerHost(config.server);
  if (!host) return config_fault(base::Errorf("resolving the server IP: {}", host.error()));
  out.serverHost = std::move(*host);

  // Without this hook serverStatic stays empty, and then no override can clash with a server.
  if (platform.resolve_servers) {
    auto statics = platform.resolve_servers(config);
    if (!statics) return base::Fail(statics.error());
    out.serverStatic = std::move(*statics);
  }
  out.udpEnabled = !config.udp.transport.empty() && config.udp.mode == "proxy";

  const std::string range =
      config.dns.fakeip_cidr.empty() ? std::string(config::kDefaultFakeIPCIDR) : config.dns.fakeip_cidr;
  auto pool = fakeip::New(range);
  if (!pool) return config_fault(base::Errorf("building the fake-IP pool: {}", pool.error()));
  out.pool = std::move(*pool);
  out.server = dns::NewServer(out.pool, kFakeTTL);
  out.splitDirect = splitdns::NewSet();

  auto overrides = config.HostOverrides();
  if (!overrides) {
    return config_fault(base::Errorf("applying the hosts overrides: {}", overrides.error()));
  }
  MergedHosts hosts = mergeHostOverrides(out.serverStatic, *overrides);
  LogMergedHosts(hosts);
  // Safe to move only after the logging above. From here staticA holds servers and overrides
  // together, while serverStatic keeps the servers alone.
  out.staticA = std::move(hosts.merged);
  // Done before the listener opens, so a query that arrives at once already finds the static
  // records.
  out.server->SetStaticA(out.staticA, out.splitDirect);

  if (!options.listen_dns.empty()) {
    if (auto opened = OpenListener(out, options.listen_dns, register_undo); !opened) {
      return base::Fail(opened.error());
    }
  }

  std::vector<OverlaySplitRoute> overlay_routes;
  if (platform.detect_overlays) {
    out.overlays = platform.detect_overlays();
    if (platform.overlay_split_routes) overlay_routes = platform.overlay_split_routes(out.overlays);
  }
  std::shared_ptr<dns::Forwarder> forwarder;
  if (!config.dns.split.empty() || !overlay_routes.empty()) {
    std::vector<dns::SplitRoute> routes = buildSplitRoutes(config.dns.split, overlay_routes);
    for (const OverlaySplitRoute& overlay : overlay_routes) {
      base::Log("overlay coexistence: *.{} is resolved by {}", overlay.Suffix,
                normalizeDNSServerAddr(overlay.Resolver));
    }
    forwarder = NewForwarder(platform, options);
    // Taken before the move below, after which the size of routes can no longer be relied on.
    const std::size_t count = routes.size();
    out.server->SetSplit(std::move(routes), forwarder, out.splitDirect);
    base::Log("split-DNS enabled: {} rule(s)", count);
  }

  // An unset filter means the default list, while a list set but empty turns the filter off.
  const std::vector<std::string> filter =
      config.dns.fakeip_filter.value_or(config::DefaultFakeIPFilter());
  if (!filter.empty()) {
    // Reuses the split routes' forwarder when there is one, so a second DoH client is not created.
    if (!forwarder) forwarder = NewForwarder(platform, options);
    out.server->SetFakeipFilter(filter, fakeipFilterServer(config.dns.china), forwarder,
                                out.splitDirect);
    base::Log("fake-ip-filter enabled: {} entr(ies) (local and reverse-lookup domains skip "
              "fake-IP)",
              filter.size());
  }
  return out;
}

}  // namespace trelm::supervisor
