// Filling the local facts from their sources, in order, within one budget.
#include <cstdlib>
#include <optional>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "leakcheck/route_table.h"
#include "leakcheck/tunnels.h"
#include "leakserve/facts.h"

namespace trelm::leakserve {
namespace {

// An unset variable and an empty one look the same to the callers. The copy into a string gives
// getenv the terminating zero that a view may lack.
std::string ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// What DescribeInterface needs to label an interface. tun_known records that the status call
// succeeded, which an empty tun alone could not tell from a failed call.
struct TunnelNames {
  std::vector<leakcheck::VPNService> services;
  std::string tun;
  bool tun_known = false;
};

// Each failing path sets both `failure` and the returned Err; success leaves `failure` untouched.
// The error object is kept beside its text so that the collector can still test it against
// ErrNoRoute.
leakcheck::InterfaceRef LookupInterface(const base::Context& ctx, const FactDeps& deps, std::string_view destination,
                                        bool ipv6, const TunnelNames& names, std::optional<base::Error>& failure) {
  if (!deps.LookupRoute) {
    failure = base::Error("route lookup is not available on this platform");
    return {.Err = failure->message()};
  }
  auto name = deps.LookupRoute(ctx, destination, ipv6);
  if (!name) {
    failure = name.error();
    return {.Err = name.error().message()};
  }
  // A successful call with an empty name counts as a failure, so no nameless interface passes for
  // a route.
  if (name->empty()) {
    failure = base::Error("route lookup returned no interface");
    return {.Err = failure->message()};
  }
  return {.Name = *name, .Display = leakcheck::DescribeInterface(*name, names.services, names.tun, names.tun_known)};
}

bool IsIPv6Resolver(std::string_view text) {
  auto addr = base::ParseAddr(base::TrimSpace(text));
  return addr && addr->Is6() && !addr->Is4In6();
}

// The table's own route to the resolver when the table holds its family; the lookup otherwise,
// for the machine's own loopback addresses, which the table does not list, and for link-local
// ones, whose network every interface has and only the zone tells apart.
std::string ResolverEgress(const base::Context& ctx, const FactDeps& deps,
                           const std::vector<leakcheck::RouteEntry>& routes, std::string_view resolver) {
  auto address = base::ParseAddr(base::TrimSpace(resolver));
  const bool tabled = address && !address->IsLoopback() && !address->IsLinkLocalUnicast() && address->Zone().empty();
  if (tabled && leakcheck::TableHasFamily(routes, IsIPv6Resolver(resolver))) {
    auto route = leakcheck::RouteFor(routes, address->Unmap());
    // No match or a blocking route is the final answer here; the lookup is not asked for a second
    // opinion.
    if (!route || route->route.Blocking) return {};
    return std::string(base::TrimSpace(route->route.Interface));
  }
  if (!deps.LookupRoute) return {};
  auto name = deps.LookupRoute(ctx, resolver, IsIPv6Resolver(resolver));
  return name ? std::string(base::TrimSpace(*name)) : std::string();
}

std::map<std::string, std::string> CollectDNSEgress(const base::Context& ctx, const FactDeps& deps,
                                                    const std::vector<leakcheck::RouteEntry>& routes,
                                                    const std::vector<std::string>& resolvers) {
  std::map<std::string, std::string> out;
  for (const auto& resolver : resolvers) {
    // A resolver without a known egress gets no entry, so a reader must expect keys to be missing.
    // Resolvers listed twice share one entry.
    if (auto egress = ResolverEgress(ctx, deps, routes, resolver); !egress.empty()) out[resolver] = egress;
  }
  return out;
}

// One family's default route: the interface carrying the table's public address space when the
// table holds that family, the probe's lookup otherwise. `failure` says why there is none.
leakcheck::InterfaceRef FamilyRoute(const base::Context& ctx, const FactDeps& deps, const leakcheck::LocalFacts& facts,
                                    bool ipv6, const TunnelNames& names, std::string& probe,
                                    std::optional<base::Error>& failure) {
  const std::string_view destination = ipv6 ? leakcheck::kProbeAddressV6 : leakcheck::kProbeAddressV4;
  // The lookup runs even when the table will decide, because its interface is reported separately
  // as the probe's route.
  leakcheck::InterfaceRef looked_up = LookupInterface(ctx, deps, destination, ipv6, names, failure);
  if (looked_up.Known()) probe = looked_up.Name;
  // Without a usable table for this family, the lookup's result and its `failure` stand as they
  // are.
  if (!facts.RoutesErr.empty() || !leakcheck::TableHasFamily(facts.Routes, ipv6)) return looked_up;
  const std::string carrier = leakcheck::PublicSpaceCarrier(facts.Routes, ipv6);
  // The table has the family but nothing carries its public space. That outranks a lookup that
  // succeeded, and for IPv6 the ErrNoRoute here becomes a definite "absent" in the collector.
  if (carrier.empty()) {
    failure = base::Error(ErrNoRoute);
    return {.Err = failure->message()};
  }
  // The lookup may have failed before the table gave an answer, so its error must not outlive it.
  failure.reset();
  return {.Name = carrier,
          .Display = leakcheck::DescribeInterface(carrier, names.services, names.tun, names.tun_known)};
}

}  // namespace

namespace detail {

std::string SystemTimezone(const std::function<std::string(std::string_view)>& getenv) {
  // The zone's name is known only when it was given by name; one read from the system file
  // is "Local".
  std::string zone = getenv("TZ");
  // TZ may carry a leading colon: ":Europe/Berlin" gives "Europe/Berlin".
  if (zone.starts_with(':')) zone.erase(0, 1);
  // Only names with a slash count as zone names, so "UTC" gives an empty result.
  if (zone.empty() || zone == "Local" || zone.find('/') == std::string::npos) return {};
  return zone;
}

std::vector<std::string> SystemLanguages(const std::function<std::string(std::string_view)>& getenv) {
  // The first variable with a real locale wins. "C" and "POSIX" name no language, so the search
  // moves on to the next one.
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string raw = getenv(name);
    std::string_view value = base::TrimSpace(raw);
    if (value.empty() || base::EqualFold(value, "C") || base::EqualFold(value, "POSIX")) continue;
    // Drops the encoding, "zh_CN.UTF-8" to "zh_CN". A dot in first place is left alone, since
    // cutting there would leave nothing.
    if (const std::size_t dot = value.find('.'); dot != std::string_view::npos && dot > 0) value = value.substr(0, dot);
    return {std::string(value)};
  }
  return {};
}

}  // namespace detail

leakcheck::LocalFacts CollectFacts(const base::Context& ctx, const FactDeps& deps) {
  return CollectFactsWithBudget(ctx, deps, kDefaultFactsBudget);
}

// The order matters: the routes, VPN services and Guardian status must be in place before
// FamilyRoute, which reads the table and labels interfaces from the names, and the DNS egress
// comes after the table it searches. All sources that take a context share one deadline, so a slow
// early one leaves less time for the rest.
leakcheck::LocalFacts CollectFactsWithBudget(const base::Context& parent, const FactDeps& deps, base::Duration budget) {
  auto budgeted = budget > base::Duration::zero() ? base::WithTimeout(parent, budget) : base::WithCancel(parent);
  const base::Context& ctx = budgeted.ctx;
  const auto getenv = deps.Getenv ? deps.Getenv : ProcessEnv;
  leakcheck::LocalFacts facts;
  facts.SystemTimezone = detail::SystemTimezone(getenv);
  facts.SystemLanguages = detail::SystemLanguages(getenv);
  if (deps.ListInterfaceKinds) facts.InterfaceKinds = deps.ListInterfaceKinds();
  if (deps.ListInterfaceAddrs) facts.InterfaceAddrs = deps.ListInterfaceAddrs();
  if (deps.ListOverlays) facts.OverlayTenants = deps.ListOverlays();
  if (deps.ListRoutes) {
    auto routes = deps.ListRoutes(ctx);
    if (routes) {
      facts.Routes = std::move(*routes);
    } else {
      facts.RoutesErr = routes.error().message();
    }
  }
  TunnelNames names;
  if (deps.ListVPNServices) {
    // An error here is dropped; it costs only the service names used for labels.
    if (auto services = deps.ListVPNServices(ctx)) names.services = std::move(*services);
  }
  if (deps.GuardianStatus) {
    if (auto runtime = deps.GuardianStatus(ctx)) {
      facts.TRELMTunInterface = runtime->TunInterface;
      facts.TRELMProtection = runtime->Protection;
      facts.TRELMUDPMode = runtime->UDPMode;
      facts.TRELMUDPTransport = runtime->UDPTransport;
      facts.TRELMDNS = runtime->DNSAddress;
      names.tun = runtime->TunInterface;
      names.tun_known = true;
    }
  }
  std::optional<base::Error> v4_failure;
  std::optional<base::Error> v6_failure;
  facts.DefaultRouteV4 = FamilyRoute(ctx, deps, facts, false, names, facts.ProbeRouteV4, v4_failure);
  facts.DefaultRouteV6 = FamilyRoute(ctx, deps, facts, true, names, facts.ProbeRouteV6, v6_failure);
  // Three outcomes: a known route means True, ErrNoRoute means False, and another failure, such as
  // a lookup that could not run, leaves the field as it was, because it proves nothing about IPv6.
  if (facts.DefaultRouteV6.Known()) {
    facts.IPv6DefaultPresent = tristate::Tristate::True;
  } else if (v6_failure && base::Is(*v6_failure, ErrNoRoute)) {
    facts.IPv6DefaultPresent = tristate::Tristate::False;
  }
  if (deps.InspectDNS) {
    auto servers = deps.InspectDNS(ctx);
    if (servers) {
      facts.DNSServers = std::move(*servers);
      facts.DNSServerEgress = CollectDNSEgress(ctx, deps, facts.Routes, facts.DNSServers);
    } else {
      facts.DNSErr = servers.error().message();
    }
  }
  // Cancelled only after the last source has returned, since they all run on this context.
  budgeted.cancel();
  return facts;
}

}  // namespace trelm::leakserve
