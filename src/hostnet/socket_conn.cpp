/*
 * Gives a non-blocking socket reads and writes that appear to block: each tries the system call
 * first and waits in WaitReady only when the socket is not ready. Close and ReleaseFd both claim
 * closed_ by exchange, so just one of them takes effect, and reads and writes test it on each
 * round.
 */
#include "hostnet/socket_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/system_error.h"
#include "hostnet/socket_wait.h"

namespace trelm::hostnet {

base::Result<std::unique_ptr<SocketConn>> SocketConn::Adopt(Socket sock) {
  // A socket made non-blocking (as every dial on a loop makes it) is taken as it is.
  const int flags = ::fcntl(sock.fd(), F_GETFL);
  // F_SETFL replaces the whole flag set, hence the old flags are kept in it. The socket was taken
  // by value, so a failure here also closes it.
  if (flags < 0 ||
      ((flags & O_NONBLOCK) == 0 && ::fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) < 0)) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "setnonblock"));
  }
  return std::unique_ptr<SocketConn>(new SocketConn(std::move(sock)));
}

base::Result<std::size_t> SocketConn::Read(std::span<std::byte> buffer) {
  for (;;) {
    if (closed_.load()) return base::Fail(ErrClosed);
    const ssize_t n = ::recv(sock_.fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      // A Close that lands between the check above and recv can make recv return 0, which the
      // caller would take for the peer's end of stream.
      if (closed_.load()) return base::Fail(ErrClosed);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
    }
    if (auto waited = WaitReady(sock_.fd(), POLLIN, nullptr, deadlines_.Read()); !waited) {
      return base::Fail(waited.error());
    }
  }
}

base::Result<std::size_t> SocketConn::Write(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return base::Fail(ErrClosed);
    // Without MSG_NOSIGNAL, sending on a stream whose peer is gone would raise SIGPIPE; with it
    // the call fails with EPIPE.
    const ssize_t n =
        ::send(sock_.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: of 1000 bytes with 400 taken, the next round sends the
      // other 600. A call that fails partway returns the error alone, without the count so far.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
    }
    if (auto waited = WaitReady(sock_.fd(), POLLOUT, nullptr, deadlines_.Write()); !waited) {
      return base::Fail(waited.error());
    }
  }
  return done;
}

base::Status SocketConn::Close() {
  if (closed_.exchange(true)) return base::Fail(ErrClosed);
  // Wakes every task blocked on the socket; the descriptor closes with the object.
  if (::shutdown(sock_.fd(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "close"));
  }
  return base::Ok();
}

int SocketConn::ReleaseFd() {
  // Setting closed_ first makes later reads and writes end with ErrClosed, and a later Close
  // leaves the descriptor to its new owner.
  if (closed_.exchange(true)) return -1;
  return sock_.Release();
}

base::Status SocketConn::SetDeadline(Deadline deadline) {
  deadlines_.SetRead(deadline);
  deadlines_.SetWrite(deadline);
  return base::Ok();
}

base::Status SocketConn::SetReadDeadline(Deadline deadline) {
  deadlines_.SetRead(deadline);
  return base::Ok();
}

base::Status SocketConn::SetWriteDeadline(Deadline deadline) {
  deadlines_.SetWrite(deadline);
  return base::Ok();
}

}  // namespace trelm::hostnet
