// Non-blocking POSIX sockets with waits that end on a Context or a deadline.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hostnet/socket_dial.h"

namespace trelm::socks5::detail {

// A socket address with its length, printable as "host:port".
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::string String() const;
  // Same family, address and port, an IPv4-mapped IPv6 address equal to its IPv4 form.
  bool SameEndpoint(const SockAddr& other) const;
};

// The address of `host` (an IP literal or a name) and `port`, for a socket of `socktype`;
// an IPv4-mapped IPv6 literal is given in its IPv4 form.
base::Result<SockAddr> ResolveAddr(std::string_view host, std::uint16_t port, int socktype);

// A decimal port from 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// A TCP connection to the server at "host:port" with the dial settings, switched to
// non-blocking mode for the waits here.
base::Result<hostnet::Socket> ConnectTCP(const base::Context& ctx, std::string_view address,
                                         const hostnet::DialOptions& options);

// Exactly buffer.size() bytes: ErrEOF when the stream ends before the first,
// ErrUnexpectedEOF when it ends inside.
base::Status ReadFull(const base::Context& ctx, int fd, std::span<std::byte> buffer);
base::Status WriteAll(const base::Context& ctx, int fd, std::span<const std::byte> data);

}  // namespace trelm::socks5::detail
