// The stream of a finished CONNECT: the socket to the proxy, now carrying the flow.
#pragma once

#include <atomic>

#include "socks5/conn.h"
#include "socks5/deadlines.h"
#include "socks5/socket_io.h"

namespace trelm::socks5::detail {

class TcpConn final : public Conn {
 public:
  explicit TcpConn(Fd sock) : sock_(std::move(sock)) {}

  base::Result<std::size_t> Read(std::span<std::byte> buffer) override;
  base::Result<std::size_t> Write(std::span<const std::byte> data) override;
  base::Status Close() override;
  std::string LocalAddr() const override { return LocalAddrOf(sock_.get()); }
  std::string RemoteAddr() const override { return PeerAddrOf(sock_.get()); }
  base::Status SetDeadline(Deadline deadline) override;
  base::Status SetReadDeadline(Deadline deadline) override;
  base::Status SetWriteDeadline(Deadline deadline) override;

 private:
  // The descriptor stays open until destruction, so a task still blocked on it when
  // Close shuts it down never meets a reused number.
  Fd sock_;
  Deadlines deadlines_;
  std::atomic<bool> closed_{false};
};

}  // namespace trelm::socks5::detail
