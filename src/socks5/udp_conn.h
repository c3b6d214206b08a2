// One UDP association: datagrams to and from `target` through the server's relay, wrapped
// in the SOCKS5 UDP header. The association lives while the control connection is open.
#pragma once

#include <atomic>
#include <string>

#include "base/context.h"
#include "socks5/conn.h"
#include "socks5/credentials.h"
#include "hostnet/deadlines.h"
#include "socks5/socket_io.h"

namespace trelm::socks5::detail {

class UDPConn final : public Conn {
 public:
  UDPConn(hostnet::Socket control, hostnet::Socket pc, SockAddr relay, std::string target)
      : control_(std::move(control)),
        pc_(std::move(pc)),
        relay_(relay),
        target_(std::move(target)) {}

  // Takes only datagrams from the relay; the payload is cut to the buffer's size.
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override;
  // Sends one datagram and returns the payload's length.
  base::Result<std::size_t> Write(std::span<const std::byte> data) override;
  base::Status Close() override;
  std::string LocalAddr() const override { return pc_.LocalAddr(); }
  std::string RemoteAddr() const override { return relay_.String(); }
  // Deadlines of the UDP socket; the control connection has none.
  base::Status SetDeadline(Deadline deadline) override;
  base::Status SetReadDeadline(Deadline deadline) override;
  base::Status SetWriteDeadline(Deadline deadline) override;
  // The relay's datagrams arrive here (the socket is non-blocking).
  int ReadableFd() const override { return pc_.fd(); }

 private:
  hostnet::Socket control_;
  hostnet::Socket pc_;
  SockAddr relay_;
  std::string target_;
  hostnet::detail::Deadlines deadlines_;
  std::atomic<bool> closed_{false};
};

// Opens an association towards `target` through the server at `server_addr`, reached with
// the dial settings `base` and authenticated with `credentials` when given; the context
// bounds the connect and the handshake.
base::Result<std::unique_ptr<Conn>> OpenUDPAssociation(const base::Context& ctx,
                                                       std::string_view server_addr,
                                                       std::string_view target,
                                                       const hostnet::DialOptions& base,
                                                       const std::optional<Credentials>& credentials);

}  // namespace trelm::socks5::detail
