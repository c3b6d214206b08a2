// Test peers on 127.0.0.1: a probe target that answers or stays silent, and the small proxy
// core the tunnel tests run as a real child.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trelm_test_paths.h"

namespace trelm::tunnel {

inline const std::string kFakeCore = TRELM_BINARY_DIR "/tests/support/fake-socks-core";

// Accepts connections, keeps the first bytes each one sends, and answers one byte or none.
class ProbeTarget {
 public:
  explicit ProbeTarget(bool answers) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ProbeTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int fd : held_) ::close(fd);
  }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string first_bytes() {
    std::lock_guard lock(mu_);
    return first_bytes_;
  }

 private:
  void Serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buffer[4096];
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      {
        std::lock_guard lock(mu_);
        if (n > 0 && first_bytes_.empty()) first_bytes_.assign(buffer, static_cast<size_t>(n));
      }
      if (answers_) {
        (void)!::write(conn, "x", 1);
        ::close(conn);
      } else {
        held_.push_back(conn);
      }
    }
  }

  const bool answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mu_;
  std::string first_bytes_;
};

}  // namespace trelm::tunnel
