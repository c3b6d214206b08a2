/*
 * Probes the two loopback addresses with real TCP connects, IPv4 first and IPv6 only if that
 * fails. Each probe uses a non-blocking socket so that poll can bound the wait, and closes it
 * before returning; no data is sent.
 */
#include "serverhost/listening.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelm::serverhost {
namespace {

constexpr int kConnectTimeoutMs = 300;

bool connects(int family, const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, addr, len) == 0;
  // EINPROGRESS means the handshake is still running; another error, such as ECONNREFUSED, is
  // final.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, kConnectTimeoutMs) == 1) {
      int err = 0;
      socklen_t err_len = sizeof(err);
      // poll also reports a failed connect as ready, so SO_ERROR has to tell the two apart.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool isListening(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connects(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4))) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  return connects(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
}

}  // namespace trelm::serverhost
