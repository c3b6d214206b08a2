// What every dialer of the product hands out and the one operation they share: the
// interface-bound dialer, the per-flow dialer and the SOCKS5 client are all ContextDialers.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace trelm::hostnet {

// A connected socket (stream for "tcp", datagram for "udp") in blocking mode, owned by its
// holder and closed when dropped.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& other) noexcept : fd_(other.Release()) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller (an event loop adopting it, ...).
  int Release();
  void Close();

  // "ip:port" of this end and of the peer; empty when the socket cannot tell.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  int fd_ = -1;
};

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // Connects to `address` ("host:port") over `network` ("tcp", "tcp4", "tcp6", "udp",
  // "udp4", "udp6"). Ends early, with an error, when ctx ends: "i/o timeout" at its deadline
  // (base::ErrDeadlineExceeded kept), "operation was canceled" on cancel (base::ErrCanceled).
  virtual base::Result<Conn> DialContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address) const = 0;
};

}  // namespace trelm::hostnet
