// For tests: the real system calls with a hook that runs before each one. The hook gets the
// call's name, its number among all calls made through the table (from 1) and the entry name
// it is given (empty for a call on a descriptor alone); returning 0
// lets the call go ahead, an errno value makes it fail with that errno instead. A hook may
// also block (to let another process act between two calls) or end the process.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>

#include "install/darwin_syscalls.h"

namespace trelm::install {

using darwinSyscallHook = std::function<int(std::string_view call, int number, std::string_view name)>;

inline darwinSyscalls hookedDarwinSyscalls(darwinSyscallHook hook) {
  struct State {
    darwinSyscallHook hook;
    std::atomic<int> calls{0};
    // The hook's errno for this call, or 0 to make the real call.
    int Before(std::string_view call, std::string_view name = {}) { return hook(call, ++calls, name); }
  };
  auto state = std::make_shared<State>();
  state->hook = std::move(hook);
  const darwinSyscalls& real = realDarwinSyscalls();
  auto refuse = [](int err) {
    errno = err;
    return -1;
  };
  return darwinSyscalls{
      .openat = [=](int dir_fd, const char* name, int flags, mode_t mode) {
        if (int err = state->Before("openat", name)) return refuse(err);
        return real.openat(dir_fd, name, flags, mode);
      },
      .fstat = [=](int fd, struct stat* st) {
        if (int err = state->Before("fstat")) return refuse(err);
        return real.fstat(fd, st);
      },
      .fstatat = [=](int dir_fd, const char* name, struct stat* st, int flags) {
        if (int err = state->Before("fstatat", name)) return refuse(err);
        return real.fstatat(dir_fd, name, st, flags);
      },
      .mkdirat = [=](int dir_fd, const char* name, mode_t mode) {
        if (int err = state->Before("mkdirat", name)) return refuse(err);
        return real.mkdirat(dir_fd, name, mode);
      },
      .unlinkat = [=](int dir_fd, const char* name, int flags) {
        if (int err = state->Before("unlinkat", name)) return refuse(err);
        return real.unlinkat(dir_fd, name, flags);
      },
      .fchown = [=](int fd, uid_t uid, gid_t gid) {
        if (int err = state->Before("fchown")) return refuse(err);
        return real.fchown(fd, uid, gid);
      },
      .fchmod = [=](int fd, mode_t mode) {
        if (int err = state->Before("fchmod")) return refuse(err);
        return real.fchmod(fd, mode);
      },
      .write = [=](int fd, const void* data, std::size_t size) -> ssize_t {
        if (int err = state->Before("write")) return refuse(err);
        return real.write(fd, data, size);
      },
      .renameat = [=](int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name) {
        if (int err = state->Before("renameat", old_name)) return refuse(err);
        return real.renameat(old_dir_fd, old_name, new_dir_fd, new_name);
      },
      .renameatx_np = [=](int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name) {
        if (int err = state->Before("renameatx_np", old_name)) return refuse(err);
        return real.renameatx_np(old_dir_fd, old_name, new_dir_fd, new_name);
      },
      .fsync = [=](int fd) {
        if (int err = state->Before("fsync")) return refuse(err);
        return real.fsync(fd);
      },
  };
}

}  // namespace trelm::install
