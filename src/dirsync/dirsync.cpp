/*
 * Flushes directories either by path or through an open directory handle, and offers the second
 * form behind a replaceable function that starts out as SyncRoot.
 */
#include "dirsync/dirsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/system_error.h"

namespace trelm::dirsync {

std::function<base::Status(int)> sync_root = SyncRoot;

base::Status Sync(std::string_view path) { return base::SyncPath(path); }

base::Status SyncRoot(int root_fd) {
  // Opening "." yields a separate descriptor, so closing it leaves the caller's root_fd open.
  int fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("openat", ".", errno));
  if (::fsync(fd) != 0) {
    // Saved first because close may overwrite errno.
    int sync_errno = errno;
    ::close(fd);
    return base::Fail(base::PathError("sync", ".", sync_errno));
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", ".", errno));
  return base::Ok();
}

}  // namespace trelm::dirsync
