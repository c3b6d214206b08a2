// Where the LAN API listens: the IPv4 addresses of the interfaces that lie inside a LAN network,
// and the networks whose peers it accepts. The networks are the configured ones, or when none
// is configured the private IPv4 networks of the bridge interfaces ("br-*").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/ip_addr.h"

namespace trelm::guardian::lan {

// One address of an interface that is up, with the length of its network mask, not masked.
struct IfaceAddr {
  std::string Name;
  base::IPPrefix Prefix;
};

struct ListenPlan {
  std::vector<base::IPAddr> listen;
  std::vector<base::IPPrefix> clients;
};

// Each IPv4 interface address (neither loopback nor unspecified, each once) inside the first
// configured network that holds it is a listen address, and that network a client prefix.
ListenPlan LanListenAddrs(const std::vector<IfaceAddr>& addrs, const std::vector<std::string>& configured);

// The addresses of the interfaces that are up; empty when the system cannot list them.
std::vector<IfaceAddr> SystemIfaceAddrs();

}  // namespace trelm::guardian::lan
