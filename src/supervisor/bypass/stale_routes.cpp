/*
 * Removes routes to the proxy servers that an earlier run left behind. It resolves the configured
 * servers, drops the recorded routes that are no longer wanted, then searches the system's IPv4
 * routing table for server routes through a stale gateway and deletes those. Commands, lookups and
 * the ledger path come in through a struct of replaceable functions, which Real() fills with the
 * system's own. Nothing is returned: a failure ends the cleanup early or is logged.
 */
#include "supervisor/bypass/stale_routes.h"

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "hostnet/netstat_route.h"
#include "hostnet/route_change.h"
#include "hostnet/route_lookup.h"
#include "supervisor/underlay/manager.h"

namespace trelm::supervisor::detail {
namespace {

constexpr auto kNetstatTimeout = std::chrono::seconds(5);

std::vector<std::string> IPv4HostPrefixes(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& addr : addrs) {
    const base::IPAddr ip = addr.Unmap();
    if (!ip.Is4()) continue;
    // Written as full-length prefixes, since these texts are compared with the ledger's entries
    // and with the destinations parsed from the routing table.
    std::string cidr = ip.String() + "/32";
    if (std::find(out.begin(), out.end(), cidr) == out.end()) out.push_back(std::move(cidr));
  }
  return out;
}

base::Result<std::string> RealNetstat() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kNetstatTimeout);
  auto table = darwinIPv4RoutingTable(ctx);
  cancel();
  return table;
}

base::Result<std::string> RealDefaultGateway() {
  auto route = hostnet::DarwinDefaultRoute(base::Context::Background());
  if (!route) return base::Fail(route.error());
  // Trimmed because the gateway is handled as text from here on, where stray whitespace would
  // spoil a comparison.
  return std::string(base::TrimSpace(route->gateway));
}

}  // namespace

std::vector<staleBypassRoute> staleServerBypassRoutes(std::string_view netstat,
                                                      const std::vector<base::IPAddr>& servers,
                                                      const std::string& gateway) {
  const auto wanted = IPv4HostPrefixes(servers);
  std::vector<staleBypassRoute> stale;
  for (std::string_view line : base::Split(netstat, "\n")) {
    const auto route = hostnet::ParseNetstatGatewayRoute(line);
    // Lines that do not parse as a gateway route, such as headings, and routes that are not static
    // are passed over.
    if (!route || !hostnet::IsStaticGatewayRoute(*route)) continue;
    const std::string destination(route->destination);
    // Limits the result to host routes of the given servers, so other static routes are left alone
    // whatever their gateway.
    if (std::find(wanted.begin(), wanted.end(), destination) == wanted.end()) continue;
    if (hostnet::ThroughStaleGateway(*route, gateway)) {
      stale.push_back({destination, std::string(route->gateway), std::string(route->interface)});
    }
  }
  return stale;
}

staleCleanupSystem staleCleanupSystem::Real() {
  return {
      .resolve = hostToAddrs,
      .ledgerPath = std::string(kBypassRoutesPath),
      .route = [](const std::vector<std::string>& args) {
        return hostnet::RunDarwinRoute(base::Context::Background(), args);
      },
      .netstat = RealNetstat,
      .defaultGateway = RealDefaultGateway,
  };
}

void clearStaleServerBypassRoutes(const config::Config& cfg, const staleCleanupSystem& system) {
  auto resolved = resolveServerBypassWith(cfg, system.resolve);
  // Without the server addresses there is no list of wanted routes, and an empty one would make
  // the ledger step drop each recorded route.
  if (!resolved || resolved->addrs.empty()) return;
  // Runs before the table is read, so routes deleted here no longer show up in the search below.
  dropBypassRoutesNotIn(bypassLedger(system.ledgerPath), IPv4HostPrefixes(resolved->addrs),
                        system.route);
  auto table = system.netstat();
  if (!table) return;
  auto gateway = system.defaultGateway();
  // A failed gateway lookup does not stop the cleanup; an empty text is passed on in its place.
  const std::string today = gateway ? *gateway : std::string();
  for (const auto& route : staleServerBypassRoutes(*table, resolved->addrs, today)) {
    // Each deletion stands alone: after a failure the loop goes on with the next route.
    if (auto deleted = system.route({"-n", "delete", "-net", route.Destination}); deleted) {
      base::Log("removed a stale route to the server left by an earlier run: {} via {} ({}); "
                "today's gateway is {}",
                route.Destination, route.Gateway, route.Interface, base::Quote(today));
    } else {
      base::Log("a stale route to the server could not be removed: {} via {} ({}): {}",
                route.Destination, route.Gateway, route.Interface, deleted.error());
    }
  }
}

}  // namespace trelm::supervisor::detail
