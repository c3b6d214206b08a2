/*
 * Converts between IP addresses and socket addresses, and moves whole buffers over non-blocking
 * TCP sockets. ResolveAddr sends literals and lookup results alike through FromIP, so an
 * IPv4-mapped address becomes plain IPv4 either way. ConnectTCP supplies the non-blocking socket
 * that ReadFull and WriteAll expect: both try the system call first and wait for readiness only
 * when it would block, which is where the context can end them.
 */
#include "socks5/socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/ip_addr.h"
#include "base/system_error.h"
#include "hostnet/socket_address.h"
#include "hostnet/socket_wait.h"
#include "socks5/conn.h"

namespace trelm::socks5::detail {

namespace {

struct Endpoint {
  base::IPAddr ip;
  std::uint16_t port = 0;
};

// Gives nullopt for families other than IPv4 and IPv6. A default SockAddr has family 0, so
// SameEndpoint is false for it even against itself.
std::optional<Endpoint> EndpointOf(const SockAddr& addr) {
  if (addr.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    std::array<std::uint8_t, 4> bytes;
    // The address bytes stay in network order; only the port is swapped to host order.
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    return Endpoint{base::IPAddr::From4(bytes), ntohs(in->sin_port)};
  }
  if (addr.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    return Endpoint{base::IPAddr::From16(bytes), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

SockAddr FromIP(const base::IPAddr& ip, std::uint16_t port) {
  SockAddr out;
  if (ip.Is4() || ip.Is4In6()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    const auto bytes = ip.As4();
    std::memcpy(&in->sin_addr, bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const auto bytes = ip.As16();
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace

std::string SockAddr::String() const { return hostnet::detail::SocketAddressText(storage); }

bool SockAddr::SameEndpoint(const SockAddr& other) const {
  const auto a = EndpointOf(*this);
  const auto b = EndpointOf(other);
  return a && b && a->port == b->port && a->ip.Unmap() == b->ip.Unmap();
}

base::Result<SockAddr> ResolveAddr(std::string_view host, std::uint16_t port, int socktype) {
  if (auto ip = base::ParseAddr(host)) return FromIP(*ip, port);
  // Either family will do, and only the first result is used.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  SockAddr out;
  out.len = found->ai_addrlen;
  // The result list is freed next, so the address is copied out first.
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  const auto endpoint = EndpointOf(out);
  if (!endpoint) return base::Fail(base::Errorf("lookup {}: no usable address", host));
  // The lookup was made without a service, so its result has no port; rebuilding the address fills
  // it in.
  return FromIP(endpoint->ip, port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Wider than the result, so "65536" is parsed and then refused by the range check instead of
  // wrapping to 0; longer numbers that overflow fail through ec. Parsing as unsigned refuses "-1",
  // and the ptr test refuses trailing text such as "80x".
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

base::Result<hostnet::Socket> ConnectTCP(const base::Context& ctx, std::string_view address,
                                         const hostnet::DialOptions& options) {
  auto sock = hostnet::Dial(ctx, "tcp", address, options);
  if (!sock) return base::Fail(sock.error());
  // The other status flags are read first and kept. On a blocking socket recv and send would sleep
  // in the kernel, where the context cannot end them.
  const int flags = ::fcntl(sock->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock->fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "setnonblock"));
  }
  return std::move(*sock);
}

base::Status ReadFull(const base::Context& ctx, int fd, std::span<std::byte> buffer) {
  std::size_t done = 0;
  // An empty buffer succeeds without touching the socket.
  while (done < buffer.size()) {
    const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return base::Fail(done == 0 ? ErrEOF : ErrUnexpectedEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
    }
    // No deadline applies here, only the context. After the wait the loop calls recv again, since
    // readiness is just a hint.
    if (auto waited = hostnet::WaitReady(fd, POLLIN, &ctx, std::nullopt); !waited) return waited;
  }
  return base::Ok();
}

base::Status WriteAll(const base::Context& ctx, int fd, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
    }
    if (auto waited = hostnet::WaitReady(fd, POLLOUT, &ctx, std::nullopt); !waited) return waited;
  }
  return base::Ok();
}

}  // namespace trelm::socks5::detail
