#include "base/peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/system_error.h"

namespace trelm::base {

Result<PeerCredentials> GetPeerCredentials(int fd) {
  // Linux answers SO_PEERCRED on any socket (a placeholder record for TCP); only a unix
  // socket's answer names a real peer, as on macOS where other sockets refuse the option.
  int domain = 0;
  socklen_t domain_size = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_size) != 0) {
    return Fail(Wrap(ErrnoError(errno), "getsockopt SO_DOMAIN"));
  }
  if (domain != AF_UNIX) return Fail(Wrap(ErrnoError(ENOPROTOOPT), "getsockopt SO_PEERCRED"));
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return Fail(Wrap(ErrnoError(errno), "getsockopt SO_PEERCRED"));
  }
  return PeerCredentials{.uid = cred.uid, .gid = cred.gid, .pid = cred.pid};
}

}  // namespace trelm::base
