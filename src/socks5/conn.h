// A connection handed out by a dialer, and the one-operation dial interface that the
// per-flow dialer calls. Reads and writes block until done, until the connection's
// deadline passes (ErrIOTimeout) or until Close is called from another task.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace trelm::socks5 {

// A read or write whose deadline passed.
inline const base::Sentinel ErrIOTimeout{"i/o timeout"};
// The peer closed the stream before any byte of a fixed-size read arrived.
inline const base::Sentinel ErrEOF{"EOF"};
// Data ended inside a fixed-size field (a short read or a truncated datagram).
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// An operation on a connection after its Close.
inline const base::Sentinel ErrClosed{"use of closed network connection"};

class Conn {
 public:
  using Deadline = std::optional<base::Clock::TimePoint>;

  virtual ~Conn() = default;

  // Up to buffer.size() bytes; 0 bytes means the stream ended (for a datagram
  // connection: an empty datagram).
  virtual base::Result<std::size_t> Read(std::span<std::byte> buffer) = 0;
  virtual base::Result<std::size_t> Write(std::span<const std::byte> data) = 0;
  // Ends the connection and wakes any read or write blocked on it.
  virtual base::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Deadlines on the real clock; none means no limit. A deadline applies to reads and
  // writes that start after it is set.
  virtual base::Status SetDeadline(Deadline deadline) = 0;
  virtual base::Status SetReadDeadline(Deadline deadline) = 0;
  virtual base::Status SetWriteDeadline(Deadline deadline) = 0;
};

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // `address` is host and port joined as JoinHostPort does. Every blocking step honours
  // the context's cancellation and deadline.
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) const = 0;
};

}  // namespace trelm::socks5
