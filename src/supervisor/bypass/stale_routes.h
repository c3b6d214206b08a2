// The clean-up at Core start: routes to the servers that an earlier run left behind, either
// recorded but no longer wanted, or static routes through a gateway that is not today's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "config/config.h"
#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/bypass/server_bypass.h"

namespace trelm::supervisor::detail {

// A routing-table line found stale.
struct staleBypassRoute {
  std::string Destination;
  std::string Gateway;
  std::string Interface;

  bool operator==(const staleBypassRoute&) const = default;
};

// The static ("UGS") routes to a current IPv4 server's "/32" in `netstat -rn -f inet` output
// that go through lo0, or through a gateway other than today's (when today's is known).
std::vector<staleBypassRoute> staleServerBypassRoutes(std::string_view netstat,
                                                      const std::vector<base::IPAddr>& servers,
                                                      const std::string& gateway);

// What the clean-up reads and runs; the real ones unless a test swaps one.
struct staleCleanupSystem {
  hostResolver resolve;
  std::string ledgerPath;
  std::function<base::Status(const std::vector<std::string>&)> route;
  std::function<base::Result<std::string>()> netstat;         // IPv4 table, 5 s limit
  std::function<base::Result<std::string>()> defaultGateway;  // today's gateway

  static staleCleanupSystem Real();
};

// Never fails; everything it changes is logged.
void clearStaleServerBypassRoutes(const config::Config& cfg,
                                  const staleCleanupSystem& system = staleCleanupSystem::Real());

}  // namespace trelm::supervisor::detail
