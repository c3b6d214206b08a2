#include "bridge/sys.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/system_error.h"

namespace trelm::bridge {
namespace {

FileInfo infoOf(const struct stat& st) { return FileInfo{.mode = st.st_mode, .has_status = true, .uid = st.st_uid}; }

}  // namespace

Sys RealSys() {
  return Sys{
      .Stat = [](const std::string& path) -> base::Result<FileInfo> {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
        return infoOf(st);
      },
      .EvalSymlinks = [](const std::string& path) -> base::Result<std::string> {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) {
          return base::Fail(base::PathError("realpath", path, errno));
        }
        return std::string(resolved);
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
