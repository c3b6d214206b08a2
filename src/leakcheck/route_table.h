// How the routing table itself sends traffic: the route it selects for one address, and the
// interface that carries the bulk of a family's public address space. A route lookup of one
// address answers for that address alone: one host route over it hides every other path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "leakcheck/records.h"

namespace trelm::leakcheck {

// The addresses whose route lookups the facts keep as a cross-check of the table.
inline constexpr std::string_view kProbeAddressV4 = "1.1.1.1";
inline constexpr std::string_view kProbeAddressV6 = "2606:4700:4700::1111";

struct SelectedRoute {
  RouteEntry route;
  base::IPPrefix prefix;
};

// The most specific unscoped route covering the address, the first of equals in table order
// (a blocking one included: it is what the table does with the address); none when no route
// covers it.
std::optional<SelectedRoute> RouteFor(const std::vector<RouteEntry>& routes, const base::IPAddr& address);

// Whether the table holds an unscoped route of the family at all.
bool TableHasFamily(const std::vector<RouteEntry>& routes, bool ipv6);

// The interface whose routes are the most specific ones for the largest share of the family's
// public address space; empty when more of it is blocked or not routed at all.
std::string PublicSpaceCarrier(const std::vector<RouteEntry>& routes, bool ipv6);

}  // namespace trelm::leakcheck
