// The Core's live bypass set: the prefixes routed around the tunnel, the addresses each
// proxy-server host resolved to, and the router-mode server endpoints, under one lock. Every
// value handed out is a copy, every value given is copied in.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ip_addr.h"
#include "supervisor/bypass/gateway_plan.h"

namespace trelm::supervisor::detail {

// Server host (as written in the link) to the addresses it resolved to.
using serverAddrMap = std::map<std::string, std::vector<base::IPAddr>>;

class bypassStore {
 public:
  bypassStore() = default;
  bypassStore(std::vector<std::string> cidrs, serverAddrMap servers,
              std::vector<ServerEndpoint> routerEndpoints);

  void set(std::vector<std::string> cidrs, serverAddrMap servers,
           std::vector<ServerEndpoint> routerEndpoints);
  std::vector<std::string> cidrs() const;
  // Every server address, unmapped, without duplicates, in address order.
  std::vector<base::IPAddr> serverAddrs() const;
  serverAddrMap serverEntries() const;
  std::pair<std::vector<std::string>, std::vector<ServerEndpoint>> routerPlan() const;
  // Whether `addr` is one of the servers' addresses (stored addresses are unmapped before
  // comparing; the query is not).
  bool isServer(const base::IPAddr& addr) const;

 private:
  mutable std::mutex mu_;  // guards the three fields below
  std::vector<std::string> bypass_;
  serverAddrMap servers_;
  std::vector<ServerEndpoint> routerEndpoints_;
};

}  // namespace trelm::supervisor::detail
