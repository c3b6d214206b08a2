/*
 * Tells whether a TCP port accepts a connection, without sending any data on it. AcceptsAndCloses
 * connects a non-blocking socket and, once connected, closes its sending side and reads what the
 * peer still sends. Only the connect decides the result; how the drain ends does not change it.
 */
#include "support/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelm::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The socket address of ip:port, IPv4 or IPv6; false when ip is neither.
bool SocketAddress(const std::string& ip, int port, sockaddr_storage& out, socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, since poll takes a negative timeout as no limit at all.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool Connected(int fd, const sockaddr_storage& address, socklen_t length, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
  if (::poll(&writable, 1, MillisecondsLeft(deadline)) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // A refused connection makes the socket writable too, so only SO_ERROR tells success from
  // failure.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Reads and discards what the peer sends until it closes, resets, or the deadline passes.
void DrainUntilPeerCloses(int fd, Clock::time_point deadline) {
  char buffer[4096];
  while (true) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, MillisecondsLeft(deadline)) != 1) return;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) continue;
    // The socket is non-blocking, so a read may find nothing even after poll; that is no end of
    // the connection.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;
  }
}

}  // namespace

bool AcceptsAndCloses(const std::string& ip, int port, std::chrono::milliseconds limit) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!SocketAddress(ip, port, address, length)) return false;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = Connected(fd, address, length, Clock::now() + limit);
  if (accepted) {
    ::shutdown(fd, SHUT_WR);
    // The drain gets a new limit, counted from here and not from the start of the connect. Closing
    // with unread bytes would on Linux send the peer a reset instead of an orderly end, hence the
    // reading.
    DrainUntilPeerCloses(fd, Clock::now() + limit);
  }
  ::close(fd);
  return accepted;
}

}  // namespace trelm::testsupport
