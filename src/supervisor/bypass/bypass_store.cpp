/*
 * Guards three fields that belong together with one mutex. set replaces them in one step, and each
 * reader copies its result before the lock is released, so no reader sees half of an update.
 */
#include "supervisor/bypass/bypass_store.h"

#include "supervisor/bypass/server_bypass.h"

namespace trelm::supervisor::detail {

bypassStore::bypassStore(std::vector<std::string> cidrs, serverAddrMap servers,
                         std::vector<ServerEndpoint> routerEndpoints)
    : bypass_(std::move(cidrs)),
      servers_(std::move(servers)),
      routerEndpoints_(std::move(routerEndpoints)) {}

void bypassStore::set(std::vector<std::string> cidrs, serverAddrMap servers,
                      std::vector<ServerEndpoint> routerEndpoints) {
  std::lock_guard lock(mu_);
  bypass_ = std::move(cidrs);
  servers_ = std::move(servers);
  routerEndpoints_ = std::move(routerEndpoints);
}

std::vector<std::string> bypassStore::cidrs() const {
  std::lock_guard lock(mu_);
  return bypass_;
}

std::vector<base::IPAddr> bypassStore::serverAddrs() const {
  std::lock_guard lock(mu_);
  return flattenServerAddrs(servers_);
}

serverAddrMap bypassStore::serverEntries() const {
  std::lock_guard lock(mu_);
  return servers_;
}

// Both halves are read under one lock, so they belong to the same update; two separate reads could
// straddle a call of set.
std::pair<std::vector<std::string>, std::vector<ServerEndpoint>> bypassStore::routerPlan() const {
  std::lock_guard lock(mu_);
  return {bypass_, routerEndpoints_};
}

bool bypassStore::isServer(const base::IPAddr& addr) const {
  std::lock_guard lock(mu_);
  for (const auto& [host, addrs] : servers_) {
    for (const auto& known : addrs) {
      if (known.Unmap() == addr) return true;
    }
  }
  return false;
}

}  // namespace trelm::supervisor::detail
