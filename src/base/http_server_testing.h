// Peers for the HTTP server's tests: a raw unix-socket connection driven byte by byte, a
// connection made as another user, and a bounded one-shot gate for handlers.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <string_view>

namespace trelm::base::http {

// A raw unix-socket connection for driving the server byte by byte; every read gives
// up after 5 s so a server that never closes fails the test instead of hanging it.
inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

class RawConnection {
 public:
  explicit RawConnection(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    const sockaddr_un addr = UnixAddress(path);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    LimitReads();
  }
  // A connection made elsewhere (see ConnectAs); -1 reads as not connected.
  explicit RawConnection(int fd) : fd_(fd), connected_(fd >= 0) { LimitReads(); }
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void LimitReads() {
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }

  // False when the server took less, having closed already, say.
  bool Send(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until the text contains `until`, or until the server closes (until empty).
  // closed tells whether the server closed its end.
  std::string Read(std::string_view until, bool& closed) {
    std::string text;
    closed = false;
    char chunk[4096];
    while (until.empty() || text.find(until) == std::string::npos) {
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        closed = n == 0 || errno == ECONNRESET;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One byte with room for one descriptor attached, the form in which ConnectAs's child hands
// its socket back; it allocates nothing, so the child of a threaded process may build it.
struct DescriptorMessage {
  DescriptorMessage() = default;
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec io{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{.msg_iov = &io, .msg_iovlen = 1, .msg_control = control,
                 .msg_controllen = sizeof(control)};
};

// A connection to the unix socket at path whose peer, as the kernel records it at connect
// time, is `uid`: a child process enters the socket's folder while it is still root (the path
// may pass where uid cannot, such as another process's /proc/PID/root), takes the user ID,
// connects and hands the socket back. -1 when that failed.
inline int ConnectAs(uid_t uid, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Made before the fork: the child of a threaded process allocates nothing.
  const sockaddr_un addr = UnixAddress(slash == std::string::npos ? path : path.substr(slash + 1));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (chdir(folder.c_str()) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      _exit(1);
    }
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    _exit(sendmsg(pair[1], &sent.message, 0) == 1 ? 0 : 1);
  }
  close(pair[1]);
  int fd = -1;
  DescriptorMessage received;
  if (child > 0 && recvmsg(pair[0], &received.message, 0) == 1) {
    if (const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
        header != nullptr && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    }
  }
  if (child > 0) waitpid(child, nullptr, 0);
  close(pair[0]);
  return fd;
}

// A one-shot event a handler waits for, bounded so a broken test cannot hang.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  bool Wait() { return future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace trelm::base::http
