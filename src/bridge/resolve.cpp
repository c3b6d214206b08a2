#include "bridge/resolve.h"

#include <sys/stat.h>

namespace trelm::bridge {
namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.ends_with('/')) joined += '/';
  return joined + std::string(name);
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

base::Error pathFailure(const std::string& path, std::string_view what) {
  return base::Errorf("runtime path {} {}", path, what);
}

}  // namespace

base::Status requireRootOwnedInfo(const Sys& sys, const std::string& path, const FileInfo& info,
                                  bool want_dir, bool want_executable) {
  if (S_ISDIR(info.mode) != want_dir) return base::Fail(pathFailure(path, "wrong type"));
  if (!want_dir && !S_ISREG(info.mode)) return base::Fail(pathFailure(path, "not a regular file"));
  if ((info.mode & 0022) != 0) return base::Fail(pathFailure(path, "is group/other writable"));
  if (want_executable && (info.mode & 0111) == 0) return base::Fail(pathFailure(path, "not executable"));
  const auto owner = sys.OwnerUID(info);
  if (!owner || *owner != 0) return base::Fail(pathFailure(path, "not owned by root"));
  return base::Ok();
}

base::Status requireRootOwned(const Sys& sys, const std::string& path, bool want_dir, bool want_executable) {
  auto info = sys.Stat(path);
  if (!info) return base::Fail(base::Errorf("runtime path {} missing: {}", path, info.error()));
  return requireRootOwnedInfo(sys, path, *info, want_dir, want_executable);
}

base::Status requireRootOwnedFolders(const Sys& sys, const std::string& dir) {
  // "/" first, then each folder below it: the first one a user could change is named.
  std::string folder = "/";
  if (auto checked = requireRootOwned(sys, folder, true, false); !checked) return checked;
  std::size_t from = 1;
  while (from < dir.size()) {
    std::size_t slash = dir.find('/', from);
    if (slash == std::string::npos) slash = dir.size();
    folder = dir.substr(0, slash);
    if (auto checked = requireRootOwned(sys, folder, true, false); !checked) return checked;
    from = slash + 1;
  }
  return base::Ok();
}

base::Result<std::string> ResolveExecutable(std::string_view root, const Sys& sys) {
  const std::string given(root);
  auto resolved_root = sys.EvalSymlinks(given);
  if (!resolved_root) return base::Fail(base::Errorf("runtime root missing: {}", resolved_root.error()));
  auto version_dir = sys.EvalSymlinks(join(given, "current"));
  if (!version_dir) return base::Fail(base::Errorf("runtime current missing: {}", version_dir.error()));
  if (!(*version_dir + "/").starts_with(join(*resolved_root, ""))) {
    return base::Fail(base::Errorf("runtime current escapes {}", given));
  }
  if (auto checked = requireRootOwned(sys, *version_dir, true, false); !checked) return base::Fail(checked.error());
  const std::string executable = join(*version_dir, "trelm");
  if (auto checked = requireRootOwned(sys, executable, false, true); !checked) return base::Fail(checked.error());
  if (auto folders = requireRootOwnedFolders(sys, *version_dir); !folders) return base::Fail(folders.error());
  // "trelm" may be a link to a root-owned program elsewhere: the folders of its target must
  // be as safe as the runtime's own.
  auto target = sys.EvalSymlinks(executable);
  if (!target) return base::Fail(base::Errorf("runtime path {} missing: {}", executable, target.error()));
  if (*target != executable) {
    if (auto folders = requireRootOwnedFolders(sys, parentOf(*target)); !folders) return base::Fail(folders.error());
  }
  return executable;
}

}  // namespace trelm::bridge
