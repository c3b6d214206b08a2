// Who is on the other end of a connected unix socket, as the kernel recorded it when the
// peer connected.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace trelm::base {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// Reads the peer's user, group and process ID of the connected unix socket fd.
Result<PeerCredentials> GetPeerCredentials(int fd);

}  // namespace trelm::base
