/*
 * Holds the table of known overlays and derives from it what the tunnel must leave alone. Detect
 * matches the table against host interface names and addresses; the tenants it returns then feed
 * SplitRoutes for DNS and RelayBypassCIDRs for routing. Comparing a startup detection with a later
 * one yields the names for LateTenantWarning. No state is kept between calls, so the caller holds
 * on to the startup list.
 */
#include "overlay/tenant.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace trelm::overlay {
namespace {

const base::IPPrefix& RelayCGNAT() {
  static const base::IPPrefix prefix = *base::ParsePrefix("100.64.0.0/10");
  return prefix;
}

const base::IPPrefix& RelayBenchmark() {
  static const base::IPPrefix prefix = *base::ParsePrefix("198.18.0.0/15");
  return prefix;
}

// The tenant's own prefixes: resolved usable relay addresses, else its fallback list.
std::vector<std::string> TenantRelayPrefixes(const Tenant& tenant, const Resolve& resolve) {
  // This comes before resolving, so a tenant without fallbacks gets no prefixes even if its relay
  // hosts would resolve.
  if (tenant.RelayFallbackCIDRs.empty()) return {};
  if (resolve) {
    std::vector<std::string> resolved;
    for (const auto& answer : resolve(tenant.RelayHosts)) {
      auto addr = answer.Unmap();
      if (!RelayAddressUsable(addr)) continue;
      resolved.push_back(addr.String() + (addr.Is4() ? "/32" : "/128"));
    }
    // A single usable answer replaces the whole fallback list; the two are not merged.
    if (!resolved.empty()) return resolved;
  }
  return tenant.RelayFallbackCIDRs;
}

}  // namespace

std::vector<Tenant> Tenants() {
  Tenant mesh;
  mesh.Name = "tailscale";
  mesh.IfacePrefixes = {"tailscale"};
  mesh.OverlayPrefix = RelayCGNAT();
  mesh.DirectCIDRs = {"100.64.0.0/10"};
  mesh.RelayHosts = {"controlplane.tailscale.com"};
  mesh.DNSSuffixes = {"ts.net"};
  mesh.Resolver = "100.100.100.100";

  // OverlayPrefix stays unset here, so this tenant is found by interface name alone.
  Tenant ethernet;
  ethernet.Name = "zerotier";
  ethernet.IfacePrefixes = {"zt"};
  ethernet.RelayHosts = {"root-1.zerotier.com", "root-2.zerotier.com", "root-3.zerotier.com",
                         "root-4.zerotier.com", "root-5.zerotier.com"};
  ethernet.RelayFallbackCIDRs = {"104.194.8.134/32", "103.195.103.66/32", "50.7.252.138/32",
                                 "84.17.53.155/32", "107.170.197.14/32"};
  return {mesh, ethernet};
}

bool TenantPresent(const Tenant& tenant, const Signals& signals) {
  for (const auto& raw : signals.InterfaceNames) {
    auto name = base::ToLower(base::TrimSpace(raw));
    if (name.empty()) continue;
    for (const auto& prefix : tenant.IfacePrefixes) {
      // Only the host's name is lower-cased, so prefixes in the table must be lower case. "
      // Tailscale0 " is compared as "tailscale0".
      if (name.starts_with(prefix)) return true;
    }
  }
  if (!tenant.OverlayPrefix.IsValid()) return false;
  return std::ranges::any_of(signals.Addresses,
                             [&](const auto& addr) { return tenant.OverlayPrefix.Contains(addr); });
}

std::vector<Tenant> Detect(const Signals& signals) {
  std::vector<Tenant> present;
  for (auto& tenant : Tenants()) {
    if (TenantPresent(tenant, signals)) present.push_back(std::move(tenant));
  }
  return present;
}

std::vector<SplitRoute> SplitRoutes(const std::vector<Tenant>& present) {
  std::vector<SplitRoute> routes;
  for (const auto& tenant : present) {
    // Trimming only decides whether there is a resolver; the route carries the text as written.
    if (base::TrimSpace(tenant.Resolver).empty()) continue;
    for (const auto& suffix : tenant.DNSSuffixes) routes.push_back({suffix, tenant.Resolver});
  }
  // A stable sort keeps tenants that share a suffix in the order they were given.
  std::ranges::stable_sort(routes, {}, &SplitRoute::Suffix);
  return routes;
}

bool RelayAddressUsable(const base::IPAddr& addr) {
  return addr.IsValid() && addr.IsGlobalUnicast() && !addr.IsPrivate() &&
         !RelayCGNAT().Contains(addr) && !RelayBenchmark().Contains(addr);
}

std::vector<std::string> RelayBypassCIDRs(const std::vector<Tenant>& present,
                                          const Resolve& resolve) {
  std::set<std::string> out;
  for (const auto& tenant : present) {
    for (const auto& text : TenantRelayPrefixes(tenant, resolve)) {
      auto trimmed = base::TrimSpace(text);
      if (!trimmed.empty()) out.emplace(trimmed);
    }
  }
  return {out.begin(), out.end()};
}

// Tenants are compared by name only, and one that has since disappeared is not reported.
std::vector<std::string> TenantsAppearedSince(const std::vector<Tenant>& startup,
                                              const std::vector<Tenant>& current) {
  std::set<std::string> before;
  for (const auto& tenant : startup) before.insert(tenant.Name);
  std::set<std::string> appeared;
  for (const auto& tenant : current) {
    if (!before.contains(tenant.Name)) appeared.insert(tenant.Name);
  }
  return {appeared.begin(), appeared.end()};
}

stats::Warning LateTenantWarning(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto joined = base::JoinStrings(names, ", ");
  stats::Warning warning;
  warning.Name = "overlay_started_late";
  warning.Severity = "warn";
  warning.Detail = joined +
                   " started after trelm did; its relay bypass will catch up on the next "
                   "route reinstall, but its DNS namespace is not being resolved";
  warning.Hint = "restart trelm (trelm down && trelm up) to give " + joined + " its DNS split";
  return warning;
}

}  // namespace trelm::overlay
