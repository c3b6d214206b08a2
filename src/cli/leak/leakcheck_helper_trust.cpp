// Who may be trusted around the root helper: the executable the prompt runs as root, and the
// directory of the socket the helper connects to.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/system_error.h"
#include "cli/leak/leakcheck_helper.h"

namespace trelm::cli {
namespace fs = std::filesystem;

base::Result<FileOwner> statOwner(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  return FileOwner{.uid = info.st_uid, .mode = info.st_mode};
}

// Walks from the file up to the root and stops at the first failure: /opt/bin/trelm is followed by
// /opt/bin, /opt and /. Parents count because whoever can write to one can replace what lies below
// it.
base::Status trustedExecutable(const std::string& path, const OwnerLookup& owner) {
  if (!path.starts_with('/')) return base::Fail(base::Errorf("{} is not an absolute path", path));
  fs::path at = fs::path(path).lexically_normal();
  for (;;) {
    const std::string text = at.string();
    auto found = owner(text);
    if (!found) return base::Fail(found.error());
    if (found->uid != 0) return base::Fail(base::Errorf("{} is not owned by root", text));
    if ((found->mode & 022) != 0) return base::Fail(base::Errorf("{} is writable by other users", text));
    // Compared after the checks, so / is judged too; it is its own parent, and the loop would not
    // end otherwise.
    if (at == at.root_path()) return base::Ok();
    at = at.parent_path();
  }
}

HelperExecutable leakHelperExecutable() {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  // The path stays empty here, so trust has to be read before path is used.
  if (ec) return {.trust = base::Fail(base::Error("cannot find executable path"))};
  return {.path = self.string(), .trust = trustedExecutable(self.string(), statOwner)};
}

base::Status socketDirBelongsTo(const std::string& dir, std::int64_t uid, const OwnerLookup& owner) {
  auto found = owner(dir);
  if (!found) return base::Fail(found.error());
  // 07777 drops the file type but keeps the sticky and set-id bits: 040700 passes as 0700, 041700
  // fails as 01700.
  if (static_cast<std::int64_t>(found->uid) != uid || (found->mode & 07777) != 0700) {
    return base::Fail(base::Errorf("{} must belong to uid {} with mode 0700", dir, uid));
  }
  return base::Ok();
}

}  // namespace trelm::cli
