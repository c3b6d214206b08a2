// The system calls through which root's descriptor-relative file operations create, change,
// remove and identify entries. The real calls serve unless a test puts another table in place
// for a while: the crash and hostile-user tests count, fail, pause or kill the process at a
// chosen call. The product itself never replaces the table.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace trelm::install {

struct darwinSyscalls {
  std::function<int(int dir_fd, const char* name, int flags, mode_t mode)> openat;
  std::function<int(int fd, struct stat* st)> fstat;
  std::function<int(int dir_fd, const char* name, struct stat* st, int flags)> fstatat;
  std::function<int(int dir_fd, const char* name, mode_t mode)> mkdirat;
  std::function<int(int dir_fd, const char* name, int flags)> unlinkat;
  std::function<int(int fd, uid_t uid, gid_t gid)> fchown;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Replaces whatever is under the new name in one step.
  std::function<int(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name)> renameat;
  // macOS's renameatx_np with RENAME_EXCL: fails with EEXIST when the new name is taken.
  std::function<int(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name)> renameatx_np;
  std::function<int(int fd)> fsync;
};

// The operating system's own calls.
const darwinSyscalls& realDarwinSyscalls();
// The table the operations use now.
const darwinSyscalls& darwinCalls();

// Puts `table` in place until destroyed, then the one before it again. Set it before the
// operations start and keep it for as long as they run.
class ScopedDarwinSyscalls {
 public:
  explicit ScopedDarwinSyscalls(darwinSyscalls table);
  ~ScopedDarwinSyscalls();
  ScopedDarwinSyscalls(const ScopedDarwinSyscalls&) = delete;
  ScopedDarwinSyscalls& operator=(const ScopedDarwinSyscalls&) = delete;

 private:
  darwinSyscalls table_;
  const darwinSyscalls* previous_;
};

}  // namespace trelm::install
