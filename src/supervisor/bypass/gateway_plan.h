// The router-mode records the bypass set and the router routing state keep and compare: the
// server endpoints LAN clients may reach directly, and the parts of a router's route and
// firewall plans that follow the bypass set.
#pragma once

#include <compare>
#include <string>
#include <vector>

namespace trelm::supervisor {

struct ServerEndpoint {
  std::string Addr;   // an IPv4 address
  std::string Proto;  // "tcp" or "udp"
  int Port = 0;

  bool operator==(const ServerEndpoint&) const = default;
};

struct RoutePlan {
  std::vector<std::string> ServerBypass;
  std::vector<std::string> HostBypass;
};

struct FirewallPlan {
  std::vector<ServerEndpoint> ServerEndpoints;
};

// Held with the routing state; nothing here reads it.
struct GuardPlan {};

}  // namespace trelm::supervisor
