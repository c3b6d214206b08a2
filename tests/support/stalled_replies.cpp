/*
 * Serves deliberately unfinished HTTP replies over a unix socket. Listen binds the socket and
 * starts an accepting thread, which gives each connection a thread of its own running answer.
 * These threads wait in poll on their own descriptor together with the read end of a pipe, and the
 * destructor signals the end by closing the write end before it joins them.
 */
#include "support/stalled_replies.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::testsupport {
namespace {

// A request's head is far below this; anything longer is not nginx's.
constexpr std::size_t kMaxRequestHead = 16 << 10;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The path of the request line "GET <path> HTTP/1.x"; empty when the head is not one.
std::string requestedPath(std::string_view head) {
  const auto line = head.substr(0, head.find("\r\n"));
  const auto fields = base::Fields(line);
  return fields.size() == 3 && fields[0] == "GET" && fields[1].starts_with('/') ? std::string(fields[1]) : "";
}

}  // namespace

base::Result<std::unique_ptr<StalledReplies>> StalledReplies::Listen(const std::string& socket_path,
                                                                     std::string root) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The array must also hold the terminating NUL: with Linux's 108 bytes, the longest path that
  // fits is 107 characters.
  if (socket_path.size() >= sizeof address.sun_path) {
    return base::Fail(base::Errorf("the socket path {} is too long", socket_path));
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return base::Fail(base::Errorf("socket: {}", std::strerror(errno)));
  ::unlink(socket_path.c_str());
  // bind refuses a name that already exists, even a socket nobody listens on any more, so the path
  // has to be unlinked first.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    const int err = errno;
    ::close(listener);
    return base::Fail(base::Errorf("listening on {}: {}", socket_path, std::strerror(err)));
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(listener);
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  std::unique_ptr<StalledReplies> server(new StalledReplies(listener, stop[0], stop[1], std::move(root)));
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller;
  // the destructor joins the thread before the members go.
  server->acceptor_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
  return server;
}

StalledReplies::StalledReplies(int listener, int stop_read, int stop_write, std::string root)
    : listener_(listener), stop_read_(stop_read), stop_write_(stop_write), root_(std::move(root)) {}

StalledReplies::~StalledReplies() {
  // Every thread waits on the read end: closing the write end wakes them all.
  ::close(stop_write_);
  // The acceptor goes first because it is the one that adds to connections_; after this the list
  // can no longer grow. The connection threads never take mu_, so joining them under the lock
  // cannot deadlock on it.
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& connection : connections_) connection.join();
  ::close(stop_read_);
  ::close(listener_);
}

bool StalledReplies::readableBeforeStop(int fd) const {
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stop_read_, .events = POLLIN, .revents = 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // poll reports a hang-up on the pipe even though only POLLIN was asked for. When both
  // descriptors are ready, the stop wins.
  return fds[1].revents == 0;
}

void StalledReplies::acceptLoop() {
  while (readableBeforeStop(listener_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
}

void StalledReplies::answer(int connection) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    if (!readableBeforeStop(connection)) return;
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string path = requestedPath(head);
  const auto file = base::ReadFile(root_ + path);
  const auto after = base::ReadFile(root_ + path + ".stall");
  if (path.empty() || !file || !after) {
    (void)sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // With 100 bytes in the file and 10 in the marker, the head announces 100 and 10 go out, leaving
  // the client waiting for 90. A marker larger than the file sends the whole file.
  const std::size_t sent = std::min<std::size_t>(std::stoul(*after), file->size());
  const std::string reply_head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      file->size());
  if (!sendAll(connection, reply_head) || !sendAll(connection, std::string_view(*file).substr(0, sent))) return;
  // Nothing more: the connection stays open until the other end gives up.
  while (readableBeforeStop(connection)) {
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace trelm::testsupport
