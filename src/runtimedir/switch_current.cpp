/*
 * Points the "current" link of a runtime root at one installed version. The new link is built
 * under a temporary name and then renamed over the old one, so the checks and the link creation
 * can fail without touching what "current" points to. The root folder is synced last, once it
 * holds the renamed entry.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "runtimedir/runtimedir.h"

namespace trelm::runtimedir {
namespace {

base::Status createLink(const std::string& target, const std::string& link) {
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::Errorf("symlink {} {}: {}", target, link, base::ErrnoError(errno)));
  }
  return base::Ok();
}

}  // namespace

base::Status SwitchCurrent(std::string_view root_path, std::string_view version_name) {
  if (auto valid = ValidateVersionName(version_name); !valid) return valid;
  const std::string root(root_path);
  const std::string version(version_name);
  const std::string executable = root + "/" + version + "/trelm";
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("runtime version {} not installed: {}", base::Quote(version),
                                   base::PathError("stat", executable, errno)));
  }
  // An interrupted run can leave this name behind, and symlink would then fail with EEXIST, so it
  // is removed first; ENOENT is the normal case.
  const std::string next = root + "/.current-next";
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", next, errno));
  }
  // The target is the bare version name, resolved relative to root: version "1.2" gives current ->
  // 1.2.
  if (auto linked = createLink(version, next); !linked) return linked;
  const std::string current = CurrentLink(root);
  // rename replaces an existing link in one step, so a reader finds either the old version or the
  // new one.
  if (::rename(next.c_str(), current.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", next, current, base::ErrnoError(errno)));
  }
  return base::SyncPath(root);
}

}  // namespace trelm::runtimedir
