// Keeps the server bypass following the servers: the bypass set built at start, and the
// refresher that re-reads the configuration, re-resolves every server host (fake-IP answers
// dropped, earlier answers kept where that is safe) and replaces the set and the DNS server's
// static answers, saying whether anything changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "dialer/interfaces.h"
#include "supervisor/bypass/bypass_store.h"

namespace trelm::supervisor::detail {

inline constexpr auto kBypassRefreshTimeout = std::chrono::seconds(5);

// (context, required links) -> whether the bypass changed.
using bypassRefresh = std::function<base::Result<bool>(
    const base::Context& ctx, const std::vector<std::string>& requiredLinks)>;
using contextResolve = std::function<base::Result<std::vector<base::IPAddr>>(
    const base::Context& ctx, const std::string& host)>;
using staticASetter = std::function<void(const serverAddrMap& answers)>;
using extraCIDRsFn = std::function<std::vector<std::string>()>;

struct bypassRefreshDeps {
  std::string configPath;
  bool routerMode = false;
  contextResolve resolve;
  std::shared_ptr<bypassStore> store;
  staticASetter setStaticA;  // may be empty
  extraCIDRsFn extraCIDRs;   // may be empty
  std::string fakeipCIDR;    // the start value
  // Zero or less: kBypassRefreshTimeout.
  std::chrono::nanoseconds timeout{0};
};

// Errors: "the config path is unknown, so the bypass cannot be refreshed", "re-reading the
// config: %w", the resolution's error unchanged, "applying the hosts overrides: %w". A failed
// refresh changes nothing.
bypassRefresh newBypassRefresh(bypassRefreshDeps deps);

// An IP literal answers itself; otherwise the resolver's every address when it can give
// them, else its one address. IPv4-mapped addresses come back as IPv4.
base::Result<std::vector<base::IPAddr>> resolveAll(const base::Context& ctx,
                                                   const dialer::Resolver& resolver,
                                                   const std::string& host);

// The addresses outside `fake` (unmapped before the test), in order; each dropped one is
// logged. No prefix filters nothing.
std::vector<base::IPAddr> dropFakeIPs(const std::string& host,
                                      const std::vector<base::IPAddr>& addrs,
                                      const std::optional<base::IPPrefix>& fake);

inline std::string nonEmpty(std::string a, std::string b) { return a.empty() ? b : a; }

struct bypassWiringParams {
  std::string configPath;
  bool routerMode = false;
  serverAddrMap serverStatics;
  extraCIDRsFn extraCIDRs;  // may be empty
  std::shared_ptr<const dialer::Resolver> resolver;
  staticASetter setStaticA;  // may be empty
  std::string fakeipCIDR;
};

struct bypassWiring {
  std::shared_ptr<bypassStore> store;
  bypassRefresh refresh;
  // The store's IPv4 server addresses as "/32" prefixes, in address order.
  std::function<std::vector<std::string>()> runtimeServerBypass;
};

bypassWiring wireBypass(bypassWiringParams params);

// The IPv4 addresses as "/32" prefixes, in address order, without duplicates.
std::vector<std::string> runtimeIPv4Bypass(std::vector<base::IPAddr> addrs);

}  // namespace trelm::supervisor::detail
