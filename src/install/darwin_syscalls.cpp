/*
 * Keeps one process-wide pointer to the table of system calls in use, starting at the operating
 * system's own calls. darwinCalls() loads the pointer anew each time, so a table put in place by
 * ScopedDarwinSyscalls also serves calls made from other threads. Nested scopes must end in
 * reverse order, since each one restores the pointer it found.
 */
#include "install/darwin_syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace trelm::install {
namespace {

std::atomic<const darwinSyscalls*>& tableInUse() {
  static std::atomic<const darwinSyscalls*> table{&realDarwinSyscalls()};
  return table;
}

}  // namespace

const darwinSyscalls& realDarwinSyscalls() {
  static const darwinSyscalls real{
      .openat = [](int dir_fd, const char* name, int flags, mode_t mode) {
        return ::openat(dir_fd, name, flags, mode);
      },
      .fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); },
      .fstatat = [](int dir_fd, const char* name, struct stat* st, int flags) {
        return ::fstatat(dir_fd, name, st, flags);
      },
      .mkdirat = [](int dir_fd, const char* name, mode_t mode) { return ::mkdirat(dir_fd, name, mode); },
      .unlinkat = [](int dir_fd, const char* name, int flags) { return ::unlinkat(dir_fd, name, flags); },
      .fchown = [](int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); },
      .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      .write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      .renameat = [](int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name) {
        return ::renameat(old_dir_fd, old_name, new_dir_fd, new_name);
      },
      // RENAME_EXCL is Linux's RENAME_NOREPLACE.
      .renameatx_np = [](int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name) {
        return ::renameat2(old_dir_fd, old_name, new_dir_fd, new_name, RENAME_NOREPLACE);
      },
      .fsync = [](int fd) { return ::fsync(fd); },
  };
  return real;
}

// A scoped table dies with its scope, so fetch this anew for each call and don't keep the
// reference.
const darwinSyscalls& darwinCalls() { return *tableInUse().load(); }

// Members are built in the order they are declared, so table_ is complete before the exchange
// makes its address visible to others.
ScopedDarwinSyscalls::ScopedDarwinSyscalls(darwinSyscalls table)
    : table_(std::move(table)), previous_(tableInUse().exchange(&table_)) {}

ScopedDarwinSyscalls::~ScopedDarwinSyscalls() { tableInUse().store(previous_); }

}  // namespace trelm::install
