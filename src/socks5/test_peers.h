// Loopback peers for the tests: blocking sockets whose every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "socks5/socket_io.h"

namespace trelm::socks5::testing {

// A socket a test peer owns, its descriptor read through get().
class Fd : public hostnet::Socket {
 public:
  using hostnet::Socket::Socket;
  int get() const { return fd(); }
};

inline constexpr int kPeerWaitMs = 5000;

inline void BoundWaits(int fd) {
  timeval tv{kPeerWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

inline Fd BindOn(int type, const char* ip) {
  const bool v6 = std::strchr(ip, ':') != nullptr;
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &in->sin_addr);
    len = sizeof *in;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Fd();
  if (type == SOCK_STREAM) ::listen(fd.get(), 16);
  BoundWaits(fd.get());
  return fd;
}

inline Fd Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kPeerWaitMs) != 1) return Fd();
  Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  BoundWaits(conn.get());
  return conn;
}

// Up to n bytes, fewer when the peer closes or the bounded wait ends.
inline std::string RecvN(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

inline void SendAll(int fd, std::string_view data) {
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// Waits until the peer closes (or the bounded wait ends).
inline void WaitPeerClose(int fd) {
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
}

inline std::string Raw(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A TCP server on 127.0.0.1 that runs `script` on its first connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int conn)> script)
      : listener_(BindOn(SOCK_STREAM, "127.0.0.1")), port_(PortOf(listener_.get())) {
    thread_ = base::Thread([this, script = std::move(script)] {
      Fd conn = Accept(listener_.get());
      if (conn.valid()) script(conn.get());
    });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_;
  base::Thread thread_;
};

// A SOCKS5 server of our own on 127.0.0.1 for the cases real servers do not show: each
// accepted connection runs `script` (with its number, 0 for the first) on a thread of its
// own; at most kMaxConnections, every wait bounded.
class ScriptedSocks {
 public:
  static constexpr int kMaxConnections = 8;
  using Script = std::function<void(int conn, int index)>;

  explicit ScriptedSocks(Script script)
      : listener_(BindOn(SOCK_STREAM, "127.0.0.1")), port_(PortOf(listener_.get())) {
    thread_ = base::Thread([this, script = std::move(script)](base::StopToken stop) {
      std::vector<base::Thread> served;
      for (int index = 0; index < kMaxConnections && !stop.StopRequested(); ++index) {
        pollfd p{listener_.get(), POLLIN, 0};
        while (!stop.StopRequested() && ::poll(&p, 1, 50) != 1) {
        }
        if (stop.StopRequested()) break;
        Fd conn = Accept(listener_.get());
        if (!conn.valid()) break;
        accepted_.fetch_add(1);
        served.emplace_back([script, index, conn = std::move(conn)]() mutable {
          script(conn.get(), index);
        });
      }
    });
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  Fd listener_;
  std::uint16_t port_;
  std::atomic<int> accepted_{0};
  base::Thread thread_;
};

// Echoes every datagram back to its sender until destroyed.
class UDPEcho {
 public:
  explicit UDPEcho(const char* ip = "127.0.0.1")
      : sock_(BindOn(SOCK_DGRAM, ip)), port_(PortOf(sock_.get())) {
    timeval tv{0, 100'000};
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = base::Thread([this](base::StopToken stop) {
      char buffer[65536];
      while (!stop.StopRequested()) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          ::sendto(sock_.get(), buffer, n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd sock_;
  std::uint16_t port_;
  base::Thread thread_;
};

}  // namespace trelm::socks5::testing
