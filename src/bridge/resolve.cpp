#include "bridge/resolve.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/system_error.h"

namespace trelm::bridge {
namespace {

// More links than this on one way is a loop, as the system's own resolution counts.
constexpr int kMaxLinks = 40;

std::string join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.ends_with('/')) joined += '/';
  return joined + std::string(name);
}

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path;
}

// The components of `path`, last first, so the next one to walk is at the back.
void pushComponents(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > from) parts.emplace_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

base::Error pathFailure(const std::string& path, std::string_view what) {
  return base::Errorf("runtime path {} {}", path, what);
}

// Why a walk stopped: an entry that is not there (the caller says which part of the runtime
// is missing), or a folder a user could change (named as it is).
struct WalkFailure {
  base::Error error;
  bool missing = false;
};

// `path` (absolute) resolved one component at a time, every symbolic link followed by
// reading it, never by the system's own resolution: every folder the walk enters, the
// folders holding each link included, must be root's and writable by nobody else, so no
// user can repoint anything on the way. The last component may be a file; the caller checks it.
std::expected<std::string, WalkFailure> walkRootOwned(const Sys& sys, const std::string& path) {
  if (auto top = requireRootOwned(sys, "/", true, false); !top) return std::unexpected(WalkFailure{top.error()});
  std::vector<std::string> pending;
  pushComponents(pending, path);
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    const std::string at = joined(done);
    auto info = sys.Lstat(at);
    if (!info) return std::unexpected(WalkFailure{info.error(), true});
    if (S_ISLNK(info->mode)) {
      if (++links > kMaxLinks) return std::unexpected(WalkFailure{base::PathError("lstat", at, ELOOP), true});
      auto target = sys.Readlink(at);
      if (!target) return std::unexpected(WalkFailure{target.error(), true});
      done.pop_back();
      if (target->starts_with('/')) done.clear();
      pushComponents(pending, *target);
      continue;
    }
    if (S_ISDIR(info->mode)) {
      if (auto checked = requireRootOwnedInfo(sys, at, *info, true, false); !checked) {
        return std::unexpected(WalkFailure{checked.error()});
      }
    } else if (!pending.empty()) {
      return std::unexpected(WalkFailure{base::PathError("lstat", at, ENOTDIR), true});
    }
  }
  return joined(done);
}

base::Result<std::string> walked(const Sys& sys, const std::string& path, std::string_view missing_prefix) {
  auto resolved = walkRootOwned(sys, path);
  if (resolved) return *resolved;
  if (!resolved.error().missing) return base::Fail(resolved.error().error);
  return base::Fail(base::Errorf("{}{}", missing_prefix, resolved.error().error.message()));
}

// "current" must name its version relative to the root: an absolute link could lead the
// launcher anywhere the root's own moves do not follow.
base::Status requireRelativeCurrent(const Sys& sys, const std::string& current) {
  auto info = sys.Lstat(current);
  if (!info) return base::Fail(base::Errorf("runtime current missing: {}", info.error()));
  if (!S_ISLNK(info->mode)) return base::Ok();
  auto target = sys.Readlink(current);
  if (!target) return base::Fail(base::Errorf("runtime current missing: {}", target.error()));
  if (target->starts_with('/')) return base::Fail(base::Errorf("runtime current {} is an absolute link", current));
  return base::Ok();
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

namespace {

// The program of the version folder `entry` names inside the resolved root: `entry` ("current"
// or a version's own name) walked, kept inside the root, and checked with its program.
base::Result<std::string> executableIn(const Sys& sys, const std::string& given, const std::string& resolved_root,
                                       const std::string& entry) {
  auto version_dir = walked(sys, join(resolved_root, entry), "runtime " + entry + " missing: ");
  if (!version_dir) return version_dir;
  if (!(*version_dir + "/").starts_with(join(resolved_root, ""))) {
    return base::Fail(base::Errorf("runtime {} escapes {}", entry, given));
  }
  if (auto checked = requireRootOwned(sys, *version_dir, true, false); !checked) return base::Fail(checked.error());
  const std::string executable = join(*version_dir, "trelm");
  // "trelm" may be a link to a root-owned program elsewhere: the way to it is walked as the
  // runtime's own is.
  if (auto target = walked(sys, executable, "runtime path " + executable + " missing: "); !target) {
    return base::Fail(target.error());
  }
  if (auto checked = requireRootOwned(sys, executable, false, true); !checked) return base::Fail(checked.error());
  return executable;
}

bool versionName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == ".." || name == "current") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<std::string> ResolveExecutable(std::string_view root, const Sys& sys) {
  const std::string given(root);
  auto resolved_root = walked(sys, given, "runtime root missing: ");
  if (!resolved_root) return resolved_root;
  if (auto relative = requireRelativeCurrent(sys, join(*resolved_root, "current")); !relative) {
    return base::Fail(relative.error());
  }
  return executableIn(sys, given, *resolved_root, "current");
}

base::Result<std::string> ResolveVersionExecutable(std::string_view root, std::string_view version, const Sys& sys) {
  if (!versionName(version)) return base::Fail(base::Errorf("runtime version name {} invalid", version));
  const std::string given(root);
  auto resolved_root = walked(sys, given, "runtime root missing: ");
  if (!resolved_root) return resolved_root;
  return executableIn(sys, given, *resolved_root, std::string(version));
}

base::Result<std::string> WalkRootOwned(const Sys& sys, const std::string& path) {
  return walked(sys, path, "runtime path " + path + " missing: ");
}

}  // namespace trelm::bridge
