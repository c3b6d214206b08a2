// For tests: a Guardian stand-in on a unix socket of its own. It takes one connection at a
// time, reads the request whole (head and declared body) and lets a behaviour answer it: with
// fixed bytes, with a head followed by an endless stream, or not at all until the stand-in goes.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelm::menu::testing {

// A fresh folder under /tmp, removed with everything in it when the value goes.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/menu-client-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends everything unless the peer goes; false when it went.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// `head`, then `total` bytes of `fill` from one small buffer, as long as the peer reads.
inline void SendStream(int fd, std::string_view head, std::size_t total, char fill) {
  if (!SendAll(fd, head)) return;
  const std::string chunk(64 * 1024, fill);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!SendAll(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)))) return;
  }
}

class GuardianStandin {
 public:
  // What answers one request: the connection and the request's bytes. `stopping` is readable
  // once the stand-in is going, for a behaviour that holds the connection.
  using Behaviour = std::function<void(int connection, const std::string& request, int stopping)>;

  explicit GuardianStandin(Behaviour behaviour, std::string socket_name = "guardian.sock")
      : path_(folder_.path() + "/" + socket_name), behaviour_(std::move(behaviour)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    stop_read_ = ends[0];
    stop_write_ = ends[1];
    listener_ = Listen(path_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~GuardianStandin() {
    if (stop_write_ >= 0) (void)!::write(stop_write_, "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_read_, stop_write_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  GuardianStandin(const GuardianStandin&) = delete;
  GuardianStandin& operator=(const GuardianStandin&) = delete;

  bool listening() const { return listener_ >= 0; }
  const std::string& path() const { return path_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Answers every request with the same bytes.
  static Behaviour Reply(std::string bytes) {
    return [bytes = std::move(bytes)](int connection, const std::string&, int) {
      SendAll(connection, bytes);
    };
  }
  // Reads the request and never answers, until the stand-in goes.
  static Behaviour Silent() {
    return [](int, const std::string&, int stopping) {
      pollfd wait{.fd = stopping, .events = POLLIN, .revents = 0};
      ::poll(&wait, 1, -1);
    };
  }
  // A JSON answer of that status and body, delimited as the Guardian delimits it.
  static std::string JsonReply(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

 private:
  static int Listen(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The request's head and the body its Content-Length declares, at most 64 KiB.
  static std::string ReadRequest(int fd) {
    std::string request;
    char buffer[4096];
    for (;;) {
      const std::size_t blank = request.find("\r\n\r\n");
      if (blank != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < blank) length = std::stoul(request.substr(at + 16));
        if (request.size() >= blank + 4 + length) return request;
      }
      if (request.size() > 64 * 1024) return request;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return request;
      request.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void Serve() {
    for (;;) {
      pollfd waits[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                         {.fd = stop_read_, .events = POLLIN, .revents = 0}};
      if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const std::string request = ReadRequest(connection);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      behaviour_(connection, request, stop_read_);
      ::close(connection);
    }
  }

  TempFolder folder_;
  std::string path_;
  Behaviour behaviour_;
  int listener_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace trelm::menu::testing
