// Opening a name through a directory handle so that it resolves beneath that folder only: no
// "..", absolute name or symbolic link can lead out of it (or through a link at all).
#pragma once

#include <string_view>

#include "base/error.h"

namespace trelm::platform {

// An open descriptor for `relative` below `dir_fd` with `flags` (O_CLOEXEC added); the caller
// closes it. A failure is the system's, as "open <relative>: <cause>" carrying the errno.
base::Result<int> OpenBeneath(int dir_fd, std::string_view relative, int flags);

}  // namespace trelm::platform
