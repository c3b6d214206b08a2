/*
 * Opens a SOCKS5 UDP association and exchanges datagrams through the server's relay.
 * OpenUDPAssociation connects over TCP, then Associate does the handshake, the request and the
 * reply, resolves the relay address and opens a local UDP socket of the same family. The resulting
 * UDPConn holds both sockets: data uses only the UDP one, while the TCP one is kept just to hold
 * the association open. Close sets closed_ before shutting both down, so a woken Read or Write
 * reports ErrClosed.
 */
#include "socks5/udp_conn.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/host_port.h"
#include "base/system_error.h"
#include "hostnet/socket_wait.h"
#include "socks5/protocol.h"

namespace trelm::socks5::detail {
namespace {

// A bound address of "any" means the relay listens on the address the client reached.
std::string RelayAddress(const AddrPort& bound, std::string_view server_addr) {
  std::string host = bound.host;
  if (host == "0.0.0.0" || host == "::") {
    if (auto server = base::SplitHostPort(server_addr)) host = server->host;
  }
  return base::JoinHostPort(host, std::to_string(bound.port));
}

// The host may be a name, for example when RelayAddress took it from the server address, so this
// can involve a lookup.
base::Result<SockAddr> ResolveUDP(std::string_view address) {
  auto host_port = base::SplitHostPort(address);
  if (!host_port) return base::Fail(host_port.error());
  const auto port = ParsePort(host_port->port);
  if (!port) return base::Fail(base::Errorf("address {}: invalid port", address));
  return ResolveAddr(host_port->host, *port, SOCK_DGRAM);
}

// The family must be the relay's, or sendto could not reach it. Non-blocking mode is what lets
// Read and Write wait under a deadline.
base::Result<hostnet::Socket> OpenLocalUDP(int family) {
  hostnet::Socket pc(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!pc.valid()) return base::Fail(base::Wrap(base::ErrnoError(errno), "listen udp"));
  // Zeroed storage means the wildcard address and port 0, so the kernel picks a free port. Binding
  // now gives the socket a local port before the first Write.
  SockAddr any;
  any.storage.ss_family = static_cast<sa_family_t>(family);
  any.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(pc.fd(), any.get(), any.len) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "listen udp"));
  }
  return pc;
}

// Steps after the TCP connect; the caller closes the control connection on failure.
base::Result<std::unique_ptr<Conn>> Associate(const base::Context& ctx, hostnet::Socket& control,
                                              std::string_view server_addr,
                                              std::string_view target,
                                              const std::optional<Credentials>& credentials) {
  // The order is fixed by the protocol: greeting and authentication, then the request, then its
  // reply, all on one stream.
  if (auto greeted = SocksHandshake(ctx, control.fd(), credentials); !greeted) {
    return base::Fail(greeted.error());
  }
  if (auto sent = RequestUDPAssociate(ctx, control.fd()); !sent) {
    return base::Fail(sent.error());
  }
  auto bound = ReadReply(ctx, control.fd());
  if (!bound) return base::Fail(bound.error());
  // From here nothing is read from or written to the control connection until Close.
  auto relay = ResolveUDP(RelayAddress(*bound, server_addr));
  if (!relay) return base::Fail(relay.error());
  // Needs the resolved relay, whose family decides the socket's.
  auto pc = OpenLocalUDP(relay->family());
  if (!pc) return base::Fail(pc.error());
  // Ownership of the control socket moves only here, so any earlier failure leaves it with the
  // caller.
  return std::make_unique<UDPConn>(std::move(control), std::move(*pc), *relay,
                                   std::string(target));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenUDPAssociation(const base::Context& ctx,
                                                       std::string_view server_addr,
                                                       std::string_view target,
                                                       const hostnet::DialOptions& base,
                                                       const std::optional<Credentials>& credentials) {
  // The parameter `base` does not hide the namespace in `base::Fail`, since a name before `::` is
  // looked up only among namespaces and types.
  auto control = ConnectTCP(ctx, server_addr, base);
  if (!control) return base::Fail(control.error());
  // `control` is closed by its destructor when any later step fails.
  return Associate(ctx, *control, server_addr, target, credentials);
}

base::Result<std::size_t> UDPConn::Read(std::span<std::byte> buffer) {
  // Room for the header on top of a full buffer. The longest header is 4 + 1 + 255 + 2 = 262
  // bytes, for a 255-byte name, so 512 spare bytes never cost payload the caller has space for.
  std::string datagram(buffer.size() + 512, '\0');
  for (;;) {
    if (closed_.load()) return base::Fail(ErrClosed);
    SockAddr from;
    // recvfrom overwrites the length with the sender's, so it is set to the full capacity on every
    // pass.
    from.len = sizeof(from.storage);
    const ssize_t n = ::recvfrom(pc_.fd(), datagram.data(), datagram.size(), 0, from.get(),
                                 &from.len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(base::Wrap(base::ErrnoError(errno), "read udp"));
      }
      if (auto waited = hostnet::WaitReady(pc_.fd(), POLLIN, nullptr, deadlines_.Read()); !waited) {
        return base::Fail(waited.error());
      }
      continue;
    }
    // A shutdown can make recvfrom return 0 without a datagram, so the flag is checked before the
    // result is used.
    if (closed_.load()) return base::Fail(ErrClosed);
    // The socket is bound but never connected, so the kernel delivers datagrams from other senders
    // too. They are skipped without an error, and the wait goes on under the read deadline.
    if (!from.SameEndpoint(relay_)) continue;
    auto parsed = ParseUDPDatagram(std::string_view(datagram.data(), static_cast<size_t>(n)));
    // A malformed datagram fails this call only; the association stays open and a later Read takes
    // the next one.
    if (!parsed) return base::Fail(parsed.error());
    const std::size_t count = std::min(parsed->payload.size(), buffer.size());
    std::memcpy(buffer.data(), parsed->payload.data(), count);
    return count;
  }
}

base::Result<std::size_t> UDPConn::Write(std::span<const std::byte> data) {
  // Built once before the loop, so a retry sends the same bytes. A named target goes into the
  // header as a name and is not resolved here. Empty data still sends a datagram, made of the
  // header alone.
  auto datagram = BuildUDPDatagram(
      target_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!datagram) return base::Fail(datagram.error());
  for (;;) {
    if (closed_.load()) return base::Fail(ErrClosed);
    const ssize_t n = ::sendto(pc_.fd(), datagram->data(), datagram->size(), 0, relay_.get(),
                               relay_.len);
    if (n >= 0) return data.size();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "write udp"));
    }
    if (auto waited = hostnet::WaitReady(pc_.fd(), POLLOUT, nullptr, deadlines_.Write()); !waited) {
      return base::Fail(waited.error());
    }
  }
}

base::Status UDPConn::Close() {
  // Set before the shutdowns, so a task they wake already sees it.
  if (closed_.exchange(true)) return base::Fail(ErrClosed);
  // Shutting the sockets down wakes blocked tasks and tells the server the association
  // is over; the descriptors close with the object. An unconnected UDP socket reports
  // ENOTCONN while still waking its waiters.
  std::optional<base::Error> pc_error;
  // A failure here is only remembered, so that the control connection is still shut down and the
  // server learns of the end.
  if (::shutdown(pc_.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    pc_error = base::Wrap(base::ErrnoError(errno), "close udp");
  }
  std::optional<base::Error> control_error;
  if (::shutdown(control_.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    control_error = base::Wrap(base::ErrnoError(errno), "close");
  }
  // When both shutdowns fail, the UDP error is the one reported.
  if (pc_error) return base::Fail(*pc_error);
  if (control_error) return base::Fail(*control_error);
  return base::Ok();
}

base::Status UDPConn::SetDeadline(Deadline deadline) {
  deadlines_.SetRead(deadline);
  deadlines_.SetWrite(deadline);
  return base::Ok();
}

base::Status UDPConn::SetReadDeadline(Deadline deadline) {
  deadlines_.SetRead(deadline);
  return base::Ok();
}

base::Status UDPConn::SetWriteDeadline(Deadline deadline) {
  deadlines_.SetWrite(deadline);
  return base::Ok();
}

}  // namespace trelm::socks5::detail
