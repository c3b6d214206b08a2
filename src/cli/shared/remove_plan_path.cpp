/*
 * Deletes one planned path by opening its parent folder and removing the entry by name from there.
 */
#include "cli/shared/remove_plan_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "install/darwin_open.h"
#include "install/darwin_tree.h"
#include "install/install_paths.h"

namespace trelm::cli {

base::Status removePlanPath(const std::string& path) {
  struct stat st{};
  // lstat looks at a link itself, not its target. A missing parent folder also gives ENOENT, so
  // that too ends as success before anything is opened.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("lstat", path, errno));
  }
  auto parent = install::openDarwinAbsoluteDir(install::pathDir(path));
  if (!parent) return base::Fail(parent.error());
  auto removed = install::removeDarwinEntryAt(parent->fd, install::pathBase(path));
  ::close(parent->fd);
  return removed;
}

}  // namespace trelm::cli
