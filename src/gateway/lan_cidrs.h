// Which of a gateway's interface addresses are its LAN: bridges ("br-") with a private IPv4
// address.
#pragma once

#include <string>
#include <vector>

namespace trelm::gateway {

struct IfaceCIDR {
  std::string Name;
  std::string CIDR;  // the interface's address with prefix length, 192.168.1.1/24
};

// The networks of the bridges with a private IPv4 address, in candidate order, without
// duplicates; other candidates are left out silently.
std::vector<std::string> SelectLANCIDRs(const std::vector<IfaceCIDR>& candidates);

}  // namespace trelm::gateway
