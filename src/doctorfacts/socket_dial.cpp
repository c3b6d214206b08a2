/*
 * Tests a unix socket by opening one connection and closing it without sending a byte. The context
 * is checked once, before any system call.
 */
#include "doctorfacts/socket_dial.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error.h"

namespace trelm::doctorfacts {

base::Status DialControlSocket(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, because the zeroed struct must keep one
  // byte for the terminating zero.
  if (path.size() >= sizeof(address.sun_path)) return base::Fail(base::Errorf("dial unix {}: path too long", path));
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::PathError("dial unix", path, errno));
  // A unix-socket connect does not wait on the network: it is answered or refused at once.
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved first because close may overwrite errno.
  const int connect_errno = errno;
  // The descriptor is closed either way, but a connect error takes precedence over a close error.
  if (::close(fd) != 0 && connected == 0) return base::Fail(base::PathError("close", path, errno));
  if (connected != 0) return base::Fail(base::PathError("dial unix", path, connect_errno));
  return base::Ok();
}

}  // namespace trelm::doctorfacts
