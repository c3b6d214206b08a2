#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/defer.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/system_error.h"
#include "runtimedir/root_files.h"
#include "runtimedir/runtimedir.h"

namespace trelm::runtimedir {
namespace {

// A new file of exactly `mode` holding `data`, flushed to disk.
base::Status writeFlushed(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Defer close_fd([fd] { ::close(fd); });
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  if (::fsync(fd) != 0) return base::Fail(base::PathError("sync", path, errno));
  return base::Ok();
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", from, to, base::ErrnoError(errno)));
  }
  return base::Ok();
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status prepareRoot(const std::string& root) {
  if (auto made = base::MkdirAll(root, 0755); !made) return made;
  return setMode(root, 0755);
}

// The whole version assembled under its staging name, every byte on disk.
base::Status stage(const std::string& staging, const Payload& payload) {
  if (auto removed = removeAll(staging); !removed) return removed;
  if (::mkdir(staging.c_str(), 0755) != 0) return base::Fail(base::PathError("mkdir", staging, errno));
  if (auto mode = setMode(staging, 0755); !mode) return mode;
  if (auto written = writeFlushed(staging + "/trelm", payload.CLI, 0755); !written) return written;
  const std::string record = staging + "/release.json";
  if (auto written = release::Write(record, payload.Info); !written) return written;
  if (auto mode = setMode(record, 0644); !mode) return mode;
  if (auto synced = base::SyncPath(record); !synced) return synced;
  return base::SyncPath(staging);
}

// Moves an installed copy aside and the staged one into its place; the root is flushed so
// the renames survive a power loss.
base::Status publish(const std::string& root, const std::string& staging, const std::string& dir,
                     const std::string& discard) {
  if (auto removed = removeAll(discard); !removed) return removed;
  if (exists(dir)) {
    if (auto moved = renamePath(dir, discard); !moved) return moved;
  }
  if (auto moved = renamePath(staging, dir); !moved) return moved;
  if (auto mode = setMode(dir, 0755); !mode) return mode;
  return base::SyncPath(root);
}

}  // namespace

base::Result<std::string> InstallVersion(std::string_view root_path, const Payload& payload) {
  const std::string& version = payload.Info.Version;
  if (auto valid = ValidateVersionName(version); !valid) return base::Fail(valid.error());
  if (auto verified = release::VerifyAsset(payload.Info, "trelm-cli", payload.CLI); !verified) {
    return base::Fail(verified.error());
  }
  const std::string root(root_path);
  const std::string staging = root + "/.staging-" + version;
  const std::string dir = root + "/" + version;
  const std::string discard = root + "/.discard-" + version;
  if (auto made = prepareRoot(root); !made) return base::Fail(made.error());
  if (auto staged = stage(staging, payload); !staged) return base::Fail(staged.error());
  if (auto published = publish(root, staging, dir, discard); !published) return base::Fail(published.error());
  // The previous copy is no longer reachable by any name the launcher follows; what cannot be
  // removed now goes with the next install or GC.
  (void)removeAll(discard);
  return dir;
}

}  // namespace trelm::runtimedir
