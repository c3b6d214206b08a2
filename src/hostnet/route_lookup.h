// Reading the macOS routing table with `route -n get`: the default route, the route a
// destination would take (in general or scoped to one interface), and whether the default
// route's interface still reaches the outside on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace trelm::hostnet {

// The route command run for every lookup and change: always the system's own, never
// whatever the search path finds first (the lookups run as root).
inline constexpr std::string_view kRouteCommand = "/sbin/route";

// A public address whose scoped lookup tells whether the default interface reaches the
// outside without the capture routes (a well-known public DNS resolver; nothing is sent).
inline constexpr std::string_view kDirectEgressProbe = "1.1.1.1";

inline const base::Sentinel ErrRouteMissing{"route not in table"};

// What a route lookup found; fields the output did not mention stay empty or false.
struct DarwinRouteSelection {
  std::string gateway;
  std::string interface;
  bool reject = false;
  std::string destination;    // the route's own destination ("default" for the default route)
  bool host = false;          // a host route ("HOST" among its flags)
  std::int64_t hopcount = 0;  // from the metrics under "hopcount"

  bool operator==(const DarwinRouteSelection&) const = default;
};
using RouteSelection = DarwinRouteSelection;

struct DefaultRoute {
  std::string gateway;
  std::string interface;

  bool operator==(const DefaultRoute&) const = default;
};

struct DirectEgress {
  bool reachable = false;
  bool known = false;

  bool operator==(const DirectEgress&) const = default;
};

namespace detail {
// The gateway and interface of `route -n get default`'s output; both must be present, else
// "could not parse the default route: %q".
base::Result<DefaultRoute> ParseDefaultRouteDarwin(std::string_view output);
}  // namespace detail

// The gateway, interface and reject flag of `route -n get` output; at least one of them must
// be present, else "parse route selection: %q".
base::Result<DarwinRouteSelection> ParseDarwinRouteSelection(std::string_view output);

// The default route's gateway and interface. A command that fails (it prints "not in
// table" when there is no default route) gives its exit error.
base::Result<DefaultRoute> DarwinDefaultRoute(const base::Context& ctx);
// The same, white space trimmed from both.
base::Result<DefaultRoute> PhysicalDefaultRoute(const base::Context& ctx);

// The route to `destination` (an address), IPv6 when `ipv6`.
base::Result<RouteSelection> LookupRoute(const base::Context& ctx, std::string_view destination,
                                         bool ipv6);
base::Result<DarwinRouteSelection> DarwinRouteLookup(const base::Context& ctx,
                                                     std::string_view destination, bool ipv6);

// The interface of the route chosen for `destination` when the lookup is scoped to
// `interface`. A failing command gives "<exit error>: <its trimmed output>".
base::Result<std::string> LookupScopedRouteDarwin(const base::Context& ctx,
                                                  std::string_view interface,
                                                  std::string_view destination);

// The scoped lookup with only the interface set; ErrRouteMissing when the scope has no route.
base::Result<RouteSelection> LookupBoundRoute(const base::Context& ctx,
                                              std::string_view interface,
                                              std::string_view destination);

// A failure of a scoped lookup that says the route is not in the table.
bool IsScopedRouteMissing(const base::Error& err);

// Whether a lookup of kDirectEgressProbe scoped to the default route's interface ends on that
// interface. `known` is false when the answer could not be found out (with the error when
// one occurred).
base::Result<DirectEgress> DirectEgressReachable(const base::Context& ctx);

}  // namespace trelm::hostnet
