/*
 * Opens connections through a SOCKS5 server, either waiting for the whole exchange or returning
 * while it is still under way. NewDialer checks the server address and encodes the credentials
 * once, and the constructor resolves an address given as an IP. DialContext runs connect,
 * greeting, request and reply in order under the caller's context, or hands UDP to
 * OpenUDPAssociation. StartDial needs the resolved IP and leaves the exchange to LoopConnect.
 */
#include "socks5/dialer.h"

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "hostnet/socket_conn.h"
#include "socks5/protocol.h"
#include "socks5/socket_io.h"
#include "socks5/udp_conn.h"

namespace trelm::socks5 {
namespace {

bool IsUDP(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6";
}

bool IsTCP(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

// Takes over a socket already connected to the server. Each step reads or writes the same byte
// stream, so the order is fixed, and the first failure ends the dial with its error.
base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, hostnet::Socket sock,
                                            std::string_view target,
                                            const std::optional<Credentials>& credentials) {
  if (auto greeted = detail::SocksHandshake(ctx, sock.fd(), credentials); !greeted) {
    return base::Fail(greeted.error());
  }
  if (auto sent = detail::RequestConnect(ctx, sock.fd(), target); !sent) {
    return base::Fail(sent.error());
  }
  if (auto bound = detail::ReadReply(ctx, sock.fd()); !bound) return base::Fail(bound.error());
  // The socket now carries the flow; it is already non-blocking.
  auto conn = hostnet::SocketConn::Adopt(std::move(sock));
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<Conn>(std::move(*conn));
}

}  // namespace

base::Result<std::unique_ptr<Dialer>> NewDialer(std::string_view server_addr,
                                                std::optional<hostnet::DialOptions> base,
                                                std::optional<Credentials> credentials) {
  if (auto split = base::SplitHostPort(server_addr); !split) {
    return base::Fail(base::Wrap(split.error(), "socks5 server"));
  }
  std::string auth_request;
  if (credentials) {
    // Encoding here makes unusable credentials fail at creation, not at the first dial.
    auto request = detail::AuthRequest(*credentials);
    if (!request) return base::Fail(request.error());
    auth_request = std::move(*request);
  }
  return std::unique_ptr<Dialer>(new Dialer(
      std::string(server_addr), base.value_or(hostnet::DialOptions{.timeout = kDefaultConnectTimeout}),
      std::move(credentials), std::move(auth_request)));
}

Dialer::Dialer(std::string addr, hostnet::DialOptions base, std::optional<Credentials> credentials,
               std::string auth_request)
    : addr_(std::move(addr)),
      base_(std::move(base)),
      credentials_(std::move(credentials)),
      auth_request_(std::move(auth_request)) {
  // Only a literal IP gets as far as ResolveAddr. For "localhost:1080" ParseAddr fails, server_ip_
  // stays empty and StartDial answers ErrWouldBlock.
  if (auto split = base::SplitHostPort(addr_)) {
    const auto port = detail::ParsePort(split->port);
    if (base::ParseAddr(split->host) && port) {
      if (auto resolved = detail::ResolveAddr(split->host, *port, SOCK_STREAM)) {
        server_ip_ = *resolved;
      }
    }
  }
}

bool Dialer::DialsWithoutBlocking(std::string_view network) const {
  return IsTCP(network) && server_ip_.has_value();
}

base::Result<std::unique_ptr<Conn>> Dialer::StartDial(std::string_view network,
                                                      std::string_view address) const {
  if (!DialsWithoutBlocking(network)) return base::Fail(ErrWouldBlock);
  auto request = detail::ConnectRequest(address);
  if (!request) return base::Fail(request.error());
  // Caller-supplied options may carry a zero timeout. LoopConnect adds the timeout to the current
  // time, so zero would make its first wait report an i/o timeout.
  const auto timeout = base_.timeout > std::chrono::nanoseconds::zero()
                           ? base_.timeout
                           : std::chrono::nanoseconds(kDefaultConnectTimeout);
  // The memo is shared, not copied: once one dial learns that the server drops pipelined requests,
  // later dials of this client start the waiting way.
  auto conn = detail::LoopConnect::Start(
      {*server_ip_, server_ip_->String(), base_.setup, timeout, auth_request_}, std::move(*request),
      pipelining_);
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<Conn>(std::move(*conn));
}

base::Result<std::unique_ptr<Conn>> Dialer::DialContext(const base::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) const {
  if (IsUDP(network)) {
    return detail::OpenUDPAssociation(ctx, addr_, address, base_, credentials_);
  }
  if (!IsTCP(network)) {
    return base::Fail(base::Errorf("socks5: unsupported network {}", base::Quote(network)));
  }
  // Uses the address text, not server_ip_, so servers given by name work here too.
  auto sock = detail::ConnectTCP(ctx, addr_, base_);
  if (!sock) return base::Fail(sock.error());
  return Connect(ctx, std::move(*sock), address, credentials_);
}

}  // namespace trelm::socks5
