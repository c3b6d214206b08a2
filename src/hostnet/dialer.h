// What every dialer of the product hands out and the one operation they share: the
// interface-bound dialer, the SOCKS5 client and the per-flow dialer are all ContextDialers
// handing out Conns.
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
#include "hostnet/pending_setup.h"

namespace trelm::hostnet {

// A read or write whose deadline passed.
inline const base::Sentinel ErrIOTimeout{"i/o timeout"};
// The peer closed the stream before any byte of a fixed-size read arrived.
inline const base::Sentinel ErrEOF{"EOF"};
// Data ended inside a fixed-size field (a short read or a truncated datagram).
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// An operation on a connection after its Close.
inline const base::Sentinel ErrClosed{"use of closed network connection"};

// A dialer asked to StartDial what it can only dial by blocking.
inline const base::Sentinel ErrWouldBlock{"dial would block"};

// The payload of a failed name lookup, found with base::As<LookupError>(): `not_found`
// when the name does not exist ("no such host"), false for a lookup that failed otherwise.
struct LookupError {
  bool not_found = false;
};

// A connected socket (stream for "tcp", datagram for "udp") in blocking mode, owned by its
// holder and closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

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

// A connection handed out by a dialer. Reads and writes block until done, until the
// connection's deadline passes (ErrIOTimeout) or until Close is called from another task.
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

  // Adoption by an event loop that moves the bytes itself. ReleaseFd hands over the
  // connection's socket, non-blocking, or answers -1 when there is none of its own; after a
  // release the connection's own Read and Write are not used, the loop reports what it moved
  // through NoteRead and NoteWritten, and Close (still due when the flow ends) leaves the
  // socket alone. Wrappers forward all three to the connection they wrap and keep their own
  // effects in them, so they act alike on either path.
  virtual int ReleaseFd() { return -1; }
  // A descriptor that turns readable when a Read may find data, for a loop that drives a
  // connection it cannot adopt (one that frames its own datagrams) without blocking; it
  // stays the connection's. -1 when there is none.
  virtual int ReadableFd() const { return -1; }
  // `n` bytes (more than 0) the loop read from, or wrote to, the released socket.
  virtual void NoteRead(std::size_t /*n*/) {}
  virtual void NoteWritten(std::size_t /*n*/) {}
  // What is left of the dial when StartDial handed the connection out before it was set
  // up, else nullptr; owned by the connection. Wrappers forward it. Until it reports kDone
  // the connection's socket is not released and its Read and Write are not used.
  virtual PendingSetup* Setup() { return nullptr; }
};

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // Connects to `address` ("host:port", as JoinHostPort joins them) over `network` ("tcp",
  // "tcp4", "tcp6", "udp", "udp4", "udp6"). Ends early, with an error, when ctx ends:
  // "i/o timeout" at its deadline (base::ErrDeadlineExceeded kept), "operation was
  // canceled" on cancel (base::ErrCanceled).
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) const = 0;

  // Dials on an event loop: true when StartDial over `network` would not block (no name
  // to look up, nothing to wait for before it returns).
  virtual bool DialsWithoutBlocking(std::string_view /*network*/) const { return false; }
  // Starts the dial and returns at once: the connection's Setup is what the loop finishes
  // (bounded by the dialer's own dial timeout). ErrWouldBlock where DialsWithoutBlocking is
  // false.
  virtual base::Result<std::unique_ptr<Conn>> StartDial(std::string_view network,
                                                        std::string_view address) const;
};

}  // namespace trelm::hostnet
