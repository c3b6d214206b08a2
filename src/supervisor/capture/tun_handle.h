// The opened TUN device as the Core keeps it; copied by value into the platform's calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/bypass/gateway_plan.h"

namespace trelm::supervisor::detail {

class routerRoutingState;

struct tunHandle {
  std::string Name;  // the name the system gave the device ("utun4")
  std::string Addr;  // the address text as configured, with or without "/len"
  std::uint32_t MTU = 0;
  std::string LUID;
  // Router mode only; filled by the run, empty after OpenTUN.
  bool RouterMode = false;
  std::vector<std::string> LANCIDRs;
  std::vector<ServerEndpoint> RouterServers;
  std::shared_ptr<routerRoutingState> Routing;
};

}  // namespace trelm::supervisor::detail
