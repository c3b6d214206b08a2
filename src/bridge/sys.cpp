/*
 * Fills the Sys table with the real system calls and puts fstat's answer in the same FileInfo
 * form, turning each failed call into an error that carries the call's name, the path or
 * descriptor number, and errno.
 */
#include "bridge/sys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/system_error.h"

namespace trelm::bridge {
namespace {

// Sets has_status, so OwnerUID yields a uid for each FileInfo made here.
FileInfo infoOf(const struct stat& st) { return FileInfo{.mode = st.st_mode, .has_status = true, .uid = st.st_uid}; }

}  // namespace

Sys RealSys() {
  return Sys{
      .Stat = [](const std::string& path) -> base::Result<FileInfo> {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
        return infoOf(st);
      },
      .Lstat = [](const std::string& path) -> base::Result<FileInfo> {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
        return infoOf(st);
      },
      .Readlink = [](const std::string& path) -> base::Result<std::string> {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0) return base::Fail(base::PathError("readlink", path, errno));
        // readlink cuts a long target without an error and adds no terminating NUL, so a result
        // that fills the buffer may be incomplete and is refused. The longest target returned is
        // PATH_MAX - 1 bytes.
        if (static_cast<std::size_t>(n) >= sizeof target) {
          return base::Fail(base::PathError("readlink", path, ENAMETOOLONG));
        }
        return std::string(target, static_cast<std::size_t>(n));
      },
      .OwnerUID = [](const FileInfo& info) -> std::optional<uid_t> {
        if (!info.has_status) return std::nullopt;
        return info.uid;
      },
  };
}

base::Result<FileInfo> StatDescriptor(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("fstat", std::to_string(fd), errno));
  return infoOf(st);
}

}  // namespace trelm::bridge
