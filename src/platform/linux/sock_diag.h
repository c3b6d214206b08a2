// One protocol's sockets from the kernel's sock_diag tables, which the socket lists are
// composed from.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace trelm::platform::detail {

struct KernelSocket {
  bool v6 = false;
  std::uint16_t local_port_be = 0;
  std::uint16_t remote_port_be = 0;
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};
  std::uint32_t bound_if = 0;
  std::uint32_t inode = 0;
};

// Every IPv4 and IPv6 socket of the IP protocol in the calling thread's network
// namespace. A kernel without that protocol's diagnostics (its *_diag module not loaded)
// is a failure: an empty table must mean that there are no such sockets.
base::Result<std::vector<KernelSocket>> DumpSockets(std::uint8_t protocol);

}  // namespace trelm::platform::detail
