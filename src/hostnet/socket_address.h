// Socket addresses and their "ip:port" texts, shared by the dial and the connection.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::hostnet::detail {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;  // AF_INET or AF_INET6
};

// The socket address of an IP address and port; an IPv6 zone names the interface
// ("fe80::1%en0") or gives its index.
base::Result<SocketAddress> MakeSocketAddress(const base::IPAddr& ip, std::uint16_t port);

// "192.0.2.1:80", "[2001:db8::1]:443"; empty for other families.
std::string SocketAddressText(const sockaddr_storage& storage);

}  // namespace trelm::hostnet::detail
