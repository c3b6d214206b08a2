// The order of the sockets in a composed socket list. Linux lets two connections to
// different peers share a local port, which macOS never does, and the readers that look a
// socket up by its local port take the later of two. The socket a lookup is after is the one
// whose flow came to the Core through a utun device: a socket on a utun address goes last.
#pragma once

#include <vector>

#include "base/ip_addr.h"
#include "platform/linux/sock_diag.h"

namespace trelm::platform::detail {

// The socket's local address, an IPv4-mapped one as IPv4.
base::IPAddr LocalAddress(const KernelSocket& socket);

// Sockets on one of `utun` after the others, each group in the order it had.
void PutUtunSocketsLast(std::vector<KernelSocket>& sockets, const std::vector<base::IPAddr>& utun);

// The addresses of this network namespace's utun devices; none when they cannot be read.
std::vector<base::IPAddr> UtunAddresses();

}  // namespace trelm::platform::detail
