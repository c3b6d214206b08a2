#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace trelm::platform {

// openat2 refuses every escape in the kernel; macOS gets the same from a walk of one name at
// a time with O_NOFOLLOW.
base::Result<int> OpenBeneath(int dir_fd, std::string_view relative, int flags) {
  const std::string name(relative);
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the lookup; a few tries, so a busy folder cannot hold it.
  long fd = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  if (fd < 0) return base::Fail(base::PathError("open", name, errno));
  return static_cast<int>(fd);
}

}  // namespace trelm::platform
