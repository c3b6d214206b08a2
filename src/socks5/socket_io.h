// Non-blocking POSIX sockets with waits that end on a Context or a deadline.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hostnet/socket_dial.h"

namespace trelm::socks5::detail {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  // Hands the descriptor over to the caller.
  int Release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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

// Waits until `fd` is ready for `events`. Fails when the context (when given) ends first:
// "i/o timeout" keeping base::ErrDeadlineExceeded, or "operation was canceled" keeping
// base::ErrCanceled; fails with ErrIOTimeout when the deadline passes first.
base::Status WaitReady(int fd, short events, const base::Context* ctx,
                       std::optional<base::Clock::TimePoint> deadline);

// A TCP connection to the server at "host:port" with the dial settings, switched to
// non-blocking mode for the waits here.
base::Result<Fd> ConnectTCP(const base::Context& ctx, std::string_view address,
                            const hostnet::DialOptions& options);

// Exactly buffer.size() bytes: ErrEOF when the stream ends before the first,
// ErrUnexpectedEOF when it ends inside.
base::Status ReadFull(const base::Context& ctx, int fd, std::span<std::byte> buffer);
base::Status WriteAll(const base::Context& ctx, int fd, std::span<const std::byte> data);

// The local address of a socket, "host:port".
std::string LocalAddrOf(int fd);
std::string PeerAddrOf(int fd);

}  // namespace trelm::socks5::detail
