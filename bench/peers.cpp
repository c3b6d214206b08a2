/*
 * Runs four small network servers, each on its own thread with one bound socket. Start binds the
 * sockets and launches the threads; the destructor ends them. The serving loops watch the shared
 * stop_ flag and bound their waits, so that joining them does not hang on an idle peer. The bulk
 * sink and source serve one connection at a time, while the echo loop multiplexes its connections
 * through epoll.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/system_error.h"

namespace trelm::bench {
namespace {

constexpr int kPollMs = 100;
constexpr std::size_t kBulkChunk = 256 * 1024;
constexpr int kEchoEvents = 256;

// True also on a hangup or socket error, which poll reports unasked; the caller's next call then
// sees it. A timeout or an interrupted poll just loops, so false means stop was set.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, kPollMs) == 1) return true;
  }
  return false;
}

// Returns -1 both on stop and on a failed accept; callers go back to their loop condition, which
// tells the two apart.
int AcceptOne(int listener, const std::atomic<bool>& stop) {
  if (!WaitReadable(listener, stop)) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

base::Result<int> Bound(const std::function<int(int)>& make_socket, int type,
                        const std::string& address, std::uint16_t port) {
  const int fd = make_socket(type);
  if (fd < 0) return base::Fail(base::Errorf("socket: {}", base::ErrnoError(errno)));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4096) != 0)) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("bind {}:{}: {}", address, port, base::ErrnoError(err)));
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Peers>> Peers::Start(
    const std::string& address, const std::function<int(int)>& make_socket) {
  std::unique_ptr<Peers> peers(new Peers());
  struct Server {
    int type;
    std::uint16_t port;
    void (Peers::*serve)(int);
  };
  for (const Server& server : {Server{SOCK_STREAM, kSinkPort, &Peers::Sink},
                               Server{SOCK_STREAM, kSourcePort, &Peers::Source},
                               Server{SOCK_STREAM, kEchoPort, &Peers::Echo},
                               Server{SOCK_DGRAM, kDnsPort, &Peers::Dns}}) {
    auto fd = Bound(make_socket, server.type, address, server.port);
    // Returning here destroys peers, which stops and joins the servers already started and closes
    // their sockets.
    if (!fd) return base::Fail(fd.error());
    peers->fds_.push_back(*fd);
    // The raw pointer stays valid: moving the unique_ptr does not move the object, and the
    // destructor joins before the members go.
    peers->threads_.emplace_back([p = peers.get(), serve = server.serve, fd = *fd] {
      (p->*serve)(fd);
    });
  }
  return peers;
}

Peers::~Peers() {
  // The order matters: closing before the joins would let a loop use a descriptor number that may
  // already be reused.
  stop_ = true;
  for (auto& thread : threads_) thread.join();
  for (int fd : fds_) ::close(fd);
}

// Reads each connection to its end, then answers with the byte count (8 bytes, host order).
void Peers::Sink(int listener) {
  std::vector<char> buffer(kBulkChunk);
  while (!stop_) {
    const int conn = AcceptOne(listener, stop_);
    if (conn < 0) continue;
    std::uint64_t total = 0;
    while (WaitReadable(conn, stop_)) {
      const ssize_t got = ::recv(conn, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      total += static_cast<std::uint64_t>(got);
    }
    ::send(conn, &total, sizeof total, MSG_NOSIGNAL);
    ::close(conn);
  }
}

// Sends to each connection until the peer goes away.
void Peers::Source(int listener) {
  const std::vector<char> buffer(kBulkChunk, 'x');
  while (!stop_) {
    const int conn = AcceptOne(listener, stop_);
    if (conn < 0) continue;
    // 100 ms is 100000 microseconds. A send stuck on a peer that stopped reading then fails with
    // EAGAIN, and the loop can check stop_. tv_usec must stay below a million, so kPollMs below
    // 1000.
    timeval limit{0, kPollMs * 1000};
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (!stop_) {
      const ssize_t sent = ::send(conn, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    ::close(conn);
  }
}

// Echoes whatever arrives and keeps each connection until its peer closes; all on one
// thread, so a thousand held connections cost no threads.
void Peers::Echo(int listener) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{.events = EPOLLIN, .data = {.fd = listener}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  epoll_event ready[kEchoEvents];
  char buffer[4096];
  while (!stop_) {
    const int n = ::epoll_wait(epoll, ready, kEchoEvents, kPollMs);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        // Nonblocking, so one slow peer cannot stall the thread for the others.
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) continue;
        epoll_event added{.events = EPOLLIN, .data = {.fd = conn}};
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, conn, &added);
        echo_open_++;
        continue;
      }
      // Epoll is level-triggered here: with 10000 bytes waiting, successive rounds read 4096, 4096
      // and 1808.
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);  // also leaves the epoll set
        echo_open_--;
      }
    }
  }
  ::close(epoll);
}

// Answers every query with itself turned into an answer (the response bit set).
void Peers::Dns(int socket) {
  std::uint8_t buffer[1500];
  while (WaitReadable(socket, stop_)) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t got = ::recvfrom(socket, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_len);
    // A DNS header is 12 bytes; shorter datagrams and receive errors (-1) are dropped.
    if (got < 12) continue;
    // The top bit of byte 2 marks a response: 0x01 becomes 0x81. The ID stays, so the client can
    // match it.
    buffer[2] |= 0x80;
    ::sendto(socket, buffer, static_cast<std::size_t>(got), 0,
             reinterpret_cast<sockaddr*>(&peer), peer_len);
  }
}

}  // namespace trelm::bench
