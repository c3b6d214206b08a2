// The kill switch's catch-all blocks: quarters that together cover every IPv4 and every
// IPv6 address, so more specific routes win over the default route without replacing it.
#pragma once

#include <string>
#include <vector>

namespace trelm::barriercidr {

struct Blocks {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// Fresh copies each call; callers may change them.
Blocks Blocking();

}  // namespace trelm::barriercidr
