// For tests: a unix socket that accepts connections into its backlog and never reads or
// answers them, as a Guardian that hangs. Also one that takes each connection and closes it
// at once, as one that breaks off.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace trelm::cli::fakes {

inline int ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HungSocket {
 public:
  explicit HungSocket(std::string path) : path_(std::move(path)), fd_(ListenUnix(path_)) {}
  ~HungSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  HungSocket(const HungSocket&) = delete;
  HungSocket& operator=(const HungSocket&) = delete;

  bool Listening() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

class ClosingSocket {
 public:
  explicit ClosingSocket(std::string path) : path_(std::move(path)), fd_(ListenUnix(path_)) {
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        ::close(conn);
      }
    });
  }
  ~ClosingSocket() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ClosingSocket(const ClosingSocket&) = delete;
  ClosingSocket& operator=(const ClosingSocket&) = delete;

  bool Listening() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace trelm::cli::fakes
