// The overlay networks this system knows (tenants) and how their presence shows on the host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "stats/warning.h"

namespace trelm::overlay {

struct Tenant {
  std::string Name;
  // Interface-name prefixes that reveal the overlay.
  std::vector<std::string> IfacePrefixes;
  // A host address inside it reveals the overlay; invalid when the overlay has none.
  base::IPPrefix OverlayPrefix;
  std::vector<std::string> DirectCIDRs;
  std::vector<std::string> RelayHosts;
  // Used when the relay hosts cannot be resolved; without them no relay bypass is given.
  std::vector<std::string> RelayFallbackCIDRs;
  std::vector<std::string> DNSSuffixes;
  // The overlay's own DNS resolver; empty when it has none.
  std::string Resolver;
};

struct Signals {
  std::vector<std::string> InterfaceNames;
  std::vector<base::IPAddr> Addresses;
};

struct SplitRoute {
  std::string Suffix;
  std::string Resolver;

  bool operator==(const SplitRoute&) const = default;
};

// Host names to their addresses, in any order; failed names contribute nothing.
using Resolve = std::function<std::vector<base::IPAddr>(const std::vector<std::string>&)>;

// The built-in table, fresh on every call.
std::vector<Tenant> Tenants();

bool TenantPresent(const Tenant& tenant, const Signals& signals);
// The present rows, in table order.
std::vector<Tenant> Detect(const Signals& signals);

// One route per suffix of every present tenant with a resolver, sorted by suffix.
std::vector<SplitRoute> SplitRoutes(const std::vector<Tenant>& present);

// Global unicast, not private, not in the carrier-grade NAT range, not in the benchmarking
// range (which holds the fake addresses of our own DNS).
bool RelayAddressUsable(const base::IPAddr& addr);

// The relay prefixes to keep outside the tunnel, sorted, without repeats; resolve may be empty.
std::vector<std::string> RelayBypassCIDRs(const std::vector<Tenant>& present,
                                          const Resolve& resolve);

// Names of current tenants not among the startup ones, sorted.
std::vector<std::string> TenantsAppearedSince(const std::vector<Tenant>& startup,
                                              const std::vector<Tenant>& current);

// An empty warning (no name) when no names are given.
stats::Warning LateTenantWarning(const std::vector<std::string>& names);

}  // namespace trelm::overlay
