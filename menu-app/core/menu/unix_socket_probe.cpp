/*
 * Asks whether something accepts connections on a local socket, by connecting and closing again
 * without sending a byte. One shared helper does the work and returns a native error number, 0 for
 * success; its callers turn that into macOS numbering or into a yes, no or unknown with a text. A
 * separate file check tells in the same three-way manner whether the property list is there.
 */
#include "core/menu/unix_socket_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/mac_numbers.h"

namespace trelm::menu {
namespace {

// The native error number, closing the socket on every way out.
int connectNative(const std::string& path, double timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Takes the error by value, so errno is read before close() can overwrite it.
  const auto fail = [fd](int error) {
    ::close(fd);
    return error;
  };
  // The extra byte is for the terminating zero, and the check also keeps the copy below inside
  // sun_path.
  if (path.size() + 1 > platform::kMacUnixPathBytes) return fail(ENAMETOOLONG);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int flags = ::fcntl(fd, F_GETFL);
  // Without O_NONBLOCK connect() itself could wait, and the time-out would not bound it.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errno);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fail(0);
  // A unix socket whose backlog is full says EAGAIN where macOS says EINPROGRESS.
  if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
  // Rounded up and at least 1 ms: 0.5 becomes 500, while 0 or a negative value becomes 1. A
  // negative number passed to poll() would wait without end.
  const int wait_ms = static_cast<int>(std::max(1.0, std::ceil(timeout * 1000)));
  pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, wait_ms);
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) return fail(errno);
  if (polled == 0) return fail(ETIMEDOUT);
  int pending = 0;
  socklen_t size = sizeof(pending);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) < 0) return fail(errno);
  return fail(pending);
}

}  // namespace

std::optional<std::int32_t> connectUnixSocket(const std::string& path, double timeout) {
  const int native = connectNative(path, timeout);
  if (native == 0) return std::nullopt;
  return platform::MacErrno(native);
}

CoreSocketProbe probeCoreControlSocket(const std::string& path) {
  const int native = connectNative(path, 0.5);
  if (native == 0) return {true, std::nullopt};
  CoreSocketProbe probe{.detail = path + ": " + std::strerror(native)};
  // Only these two errors prove that nobody listens. After any other, such as a time-out,
  // answering stays empty and the detail tells why.
  if (native == ENOENT || native == ECONNREFUSED) probe.answering = false;
  return probe;
}

std::optional<bool> guardianUnitInstalled(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

}  // namespace trelm::menu
