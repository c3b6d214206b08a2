/*
 * Carries a byte stream over a connected socket, with per-direction deadlines and a Close that may
 * come from another task. Read and Write try the system call first and wait only when it would
 * block, fetching the deadline anew before each wait. Close sets closed_ before shutting the
 * socket down, so the loops it wakes find the flag set and report ErrClosed.
 */
#include "socks5/tcp_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/system_error.h"

namespace trelm::socks5::detail {

base::Result<std::size_t> TcpConn::Read(std::span<std::byte> buffer) {
  for (;;) {
    if (closed_.load()) return base::Fail(ErrClosed);
    const ssize_t n = ::recv(sock_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      // After Close shuts the socket down recv returns 0, which would look like the peer ending
      // the stream; the second check tells the two apart.
      if (closed_.load()) return base::Fail(ErrClosed);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
    }
    if (auto waited = WaitReady(sock_.get(), POLLIN, nullptr, deadlines_.Read()); !waited) {
      return base::Fail(waited.error());
    }
  }
}

// Returns only once all the data is handed to the kernel, so a success always equals data.size().
// An error after a partial send does not say how much went out.
base::Result<std::size_t> TcpConn::Write(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return base::Fail(ErrClosed);
    const ssize_t n = ::send(sock_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
    }
    if (auto waited = WaitReady(sock_.get(), POLLOUT, nullptr, deadlines_.Write()); !waited) {
      return base::Fail(waited.error());
    }
  }
  return done;
}

base::Status TcpConn::Close() {
  // The exchange lets one caller through; later or concurrent calls get ErrClosed without touching
  // the socket.
  if (closed_.exchange(true)) return base::Fail(ErrClosed);
  // Wakes every task blocked on the socket; the descriptor closes with the object.
  if (::shutdown(sock_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "close"));
  }
  return base::Ok();
}

base::Status TcpConn::SetDeadline(Deadline deadline) {
  deadlines_.SetRead(deadline);
  deadlines_.SetWrite(deadline);
  return base::Ok();
}

base::Status TcpConn::SetReadDeadline(Deadline deadline) {
  deadlines_.SetRead(deadline);
  return base::Ok();
}

base::Status TcpConn::SetWriteDeadline(Deadline deadline) {
  deadlines_.SetWrite(deadline);
  return base::Ok();
}

}  // namespace trelm::socks5::detail
