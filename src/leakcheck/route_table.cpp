#include "leakcheck/route_table.h"

#include <algorithm>

#include "base/strings.h"
#include "leakcheck/tunnels.h"

namespace trelm::leakcheck {
namespace {

// Address space counted in units that fit: one address for IPv4, one /64 for IPv6.
using Span = unsigned __int128;

struct TableRoute {
  base::IPPrefix prefix;
  std::size_t index;  // into the table
};

Span SpanOf(const base::IPPrefix& prefix) {
  const int unit_bits = prefix.Addr().Is4() ? 32 : 64;
  if (prefix.Bits() > unit_bits) return 0;
  return Span{1} << (unit_bits - prefix.Bits());
}

bool Covers(const base::IPPrefix& outer, const base::IPPrefix& inner) {
  return outer.Bits() <= inner.Bits() && outer.Contains(inner.Addr());
}

// Two prefixes either nest or are disjoint: their overlap is the inner one or nothing.
Span OverlapOf(const base::IPPrefix& a, const base::IPPrefix& b) {
  if (Covers(a, b)) return SpanOf(b);
  if (Covers(b, a)) return SpanOf(a);
  return 0;
}

Span PublicSpan(const base::IPPrefix& prefix) {
  if (!prefix.Addr().Is4()) return OverlapOf(prefix, detail::GlobalUnicastV6());
  Span span = SpanOf(prefix);
  for (const auto& range : detail::NonPublicRanges()) span -= OverlapOf(prefix, range);
  return span;
}

// The table's unscoped routes of one family, one per destination (the first), parents before
// the prefixes they hold.
std::vector<TableRoute> FamilyRoutes(const std::vector<RouteEntry>& routes, bool ipv6) {
  std::vector<TableRoute> out;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].Scoped) continue;
    auto prefix = ParseRouteDestination(routes[i].Destination);
    if (!prefix || prefix->Addr().Is6() != ipv6) continue;
    out.push_back({*prefix, i});
  }
  std::stable_sort(out.begin(), out.end(), [](const TableRoute& a, const TableRoute& b) {
    if (auto order = a.prefix.Addr() <=> b.prefix.Addr(); order != 0) return order < 0;
    return a.prefix.Bits() < b.prefix.Bits();
  });
  auto repeated = std::unique(out.begin(), out.end(),
                              [](const TableRoute& a, const TableRoute& b) { return a.prefix == b.prefix; });
  out.erase(repeated, out.end());
  return out;
}

// What each route is the most specific one for: its public span less its children's (parents
// come before the prefixes they hold).
std::vector<Span> OwnSpans(const std::vector<TableRoute>& family) {
  std::vector<Span> own(family.size());
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < family.size(); ++i) {
    const Span span = PublicSpan(family[i].prefix);
    own[i] = span;
    while (!open.empty() && !Covers(family[open.back()].prefix, family[i].prefix)) open.pop_back();
    if (!open.empty()) own[open.back()] -= span;
    open.push_back(i);
  }
  return own;
}

}  // namespace

std::optional<SelectedRoute> RouteFor(const std::vector<RouteEntry>& routes, const base::IPAddr& address) {
  const base::IPAddr plain = address.WithZone("");
  std::optional<SelectedRoute> best;
  for (const auto& route : routes) {
    if (route.Scoped) continue;
    auto prefix = ParseRouteDestination(route.Destination);
    if (!prefix || prefix->Addr().Is6() != plain.Is6() || !prefix->Contains(plain)) continue;
    if (!best || prefix->Bits() > best->prefix.Bits()) best = SelectedRoute{route, *prefix};
  }
  return best;
}

bool TableHasFamily(const std::vector<RouteEntry>& routes, bool ipv6) { return !FamilyRoutes(routes, ipv6).empty(); }

std::string PublicSpaceCarrier(const std::vector<RouteEntry>& routes, bool ipv6) {
  const std::vector<TableRoute> family = FamilyRoutes(routes, ipv6);
  const std::vector<Span> own = OwnSpans(family);
  // Space no route covers and blocked space count under the empty name, which wins ties; among
  // interfaces the first in table order does.
  const base::IPAddr any = ipv6 ? base::IPAddr::IPv6Unspecified() : base::IPAddr::IPv4Unspecified();
  Span uncovered = PublicSpan(base::IPPrefix(any, 0));
  for (Span span : own) uncovered -= span;
  std::vector<std::pair<std::string, Span>> carried{{std::string(), uncovered}};
  std::vector<std::size_t> order(family.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&family](std::size_t a, std::size_t b) { return family[a].index < family[b].index; });
  for (std::size_t i : order) {
    const RouteEntry& route = routes[family[i].index];
    const std::string name = route.Blocking ? std::string() : std::string(base::TrimSpace(route.Interface));
    auto at = std::find_if(carried.begin(), carried.end(), [&name](const auto& c) { return c.first == name; });
    if (at == carried.end()) at = carried.insert(carried.end(), {name, 0});
    at->second += own[i];
  }
  auto most = std::max_element(carried.begin(), carried.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return most->first;
}

}  // namespace trelm::leakcheck
