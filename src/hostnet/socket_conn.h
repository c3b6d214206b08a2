// A Conn over one connected socket (the stream of a direct dial or of a finished SOCKS5
// CONNECT, or a connected datagram socket). The socket runs non-blocking; reads and writes
// wait on it until their deadline.
#pragma once

#include <atomic>

#include "hostnet/deadlines.h"
#include "hostnet/dialer.h"

namespace trelm::hostnet {

class SocketConn final : public Conn {
 public:
  // Switches the socket to non-blocking mode; fails when that is refused.
  static base::Result<std::unique_ptr<SocketConn>> Adopt(Socket sock);

  base::Result<std::size_t> Read(std::span<std::byte> buffer) override;
  base::Result<std::size_t> Write(std::span<const std::byte> data) override;
  base::Status Close() override;
  std::string LocalAddr() const override { return sock_.LocalAddr(); }
  std::string RemoteAddr() const override { return sock_.RemoteAddr(); }
  base::Status SetDeadline(Deadline deadline) override;
  base::Status SetReadDeadline(Deadline deadline) override;
  base::Status SetWriteDeadline(Deadline deadline) override;

  // Hands the (non-blocking) descriptor to the caller, an event loop adopting it; the
  // connection is closed for its own operations afterwards. -1 after Close or a first
  // release. Not to be called while another task reads or writes.
  int ReleaseFd() override;
  int ReadableFd() const override { return sock_.fd(); }

 private:
  explicit SocketConn(Socket sock) : sock_(std::move(sock)) {}

  // The descriptor stays open until destruction, so a task still blocked on it when
  // Close shuts it down never meets a reused number.
  Socket sock_;
  detail::Deadlines deadlines_;
  std::atomic<bool> closed_{false};
};

}  // namespace trelm::hostnet
