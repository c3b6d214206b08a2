/*
 * Resolves the "current" link to a version folder and accepts it only if its release record loads
 * and its program exists.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/system_error.h"
#include "runtimedir/runtimedir.h"
#include "runtimedir/root_files.h"

namespace trelm::runtimedir {

base::Result<CurrentVersion> Current(std::string_view root) {
  // A missing link, a real folder of that name and a target too long to read all end here as not
  // installed.
  auto target = readLinkTarget(CurrentLink(root));
  if (!target) return base::Fail(ErrNotInstalled);
  // Must precede the join below: a target such as "../x" would lead outside the root.
  if (auto valid = ValidateVersionName(*target); !valid) {
    return base::Fail(base::Wrap(valid.error(), "runtime current link invalid"));
  }
  const std::string dir = std::string(root) + "/" + *target;
  auto info = release::Load(dir + "/release.json");
  if (!info) return base::Fail(base::Wrap(info.error(), "runtime metadata unreadable"));
  const std::string executable = dir + "/trelm";
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("stat", executable, errno), "runtime executable missing"));
  }
  return CurrentVersion{.Info = std::move(*info), .Dir = dir};
}

}  // namespace trelm::runtimedir
