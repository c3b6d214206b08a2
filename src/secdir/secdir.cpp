/*
 * Creates or tightens one directory after walking to its parent one component at a time from "/".
 * Ensure checks the path and mode as text, OpenAbsoluteDir turns the parent into an open
 * descriptor, and EnsureChildDir makes and checks the last component relative to it. Working on
 * descriptors means that a name swapped during the walk cannot change a folder already opened.
 * Links are refused by the open flags, and only the parent walk makes an exception, for links that
 * TrustedLinkTarget accepts.
 */
#include "secdir/secdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace trelm::secdir {
namespace {

constexpr mode_t kDisallowedModeBits = 022;
constexpr int kMaxLinkHops = 8;
constexpr size_t kLinkBufferSize = 1024;
// O_NOFOLLOW makes openat fail when the component itself is a link, which is what sends the walk
// to TrustedLinkTarget.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Lexical cleaning of an absolute path: doubled slashes, "." and ".." resolved.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string> kept;
  for (auto& part : SplitComponents(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and is ignored: "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string clean;
  for (const auto& part : kept) clean += "/" + part;
  return clean.empty() ? "/" : clean;
}

base::Status ValidateComponent(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid path component {}", base::Quote(name)));
  }
  return base::Ok();
}


// A link we may follow: root's link in a root-owned folder nobody else can write.
// Returns its target when trusted.
std::optional<std::string> TrustedLinkTarget(int dir_fd, const std::string& name) {
  struct stat link_info {};
  if (::fstatat(dir_fd, name.c_str(), &link_info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISLNK(link_info.st_mode) || link_info.st_uid != 0) return std::nullopt;
  // The folder is judged through the same descriptor the link is read from, so both answers
  // concern one directory.
  struct stat dir_info {};
  if (::fstat(dir_fd, &dir_info) != 0) return std::nullopt;
  if (dir_info.st_uid != 0 || (dir_info.st_mode & kDisallowedModeBits) != 0) return std::nullopt;
  char buffer[kLinkBufferSize];
  ssize_t length = ::readlinkat(dir_fd, name.c_str(), buffer, sizeof(buffer));
  // readlinkat adds no terminator and cuts a long target silently, so a full buffer counts as cut;
  // the longest target accepted is 1023 bytes.
  if (length < 1 || length >= static_cast<ssize_t>(kLinkBufferSize)) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

base::Result<base::UniqueFd> OpenRoot() {
  base::UniqueFd root(::open("/", kDirFlags));
  if (root.get() < 0) return base::Fail(base::PathError("open", "/", errno));
  return root;
}

// Opens each pending component below the current folder. A trusted link puts its target's
// components in front of those still pending and restarts at "/": with /var -> /private/var, the
// path /var/run first leaves "run" pending, then "private", "var", "run". The target is thus
// walked under the same checks as the original path.
base::Result<base::UniqueFd> OpenAbsoluteDir(std::string_view path) {
  std::deque<std::string> pending;
  for (auto& part : SplitComponents(CleanAbsolute(path))) pending.push_back(std::move(part));
  auto current = OpenRoot();
  if (!current) return current;
  std::string current_path = "/";
  int hops = 0;
  while (!pending.empty()) {
    std::string component = pending.front();
    pending.pop_front();
    if (auto valid = ValidateComponent(component); !valid) return base::Fail(valid.error());
    base::UniqueFd next(::openat(current->get(), component.c_str(), kDirFlags));
    if (next.get() >= 0) {
      *current = std::move(next);
      current_path += (current_path == "/" ? "" : "/") + component;
      continue;
    }
    // Saved because TrustedLinkTarget makes system calls of its own, while the message must report
    // why openat failed.
    int open_errno = errno;
    std::optional<std::string> target = TrustedLinkTarget(current->get(), component);
    if (!target) {
      return base::Fail(base::Errorf("open {}: {}", base::Quote(component), base::ErrnoError(open_errno)));
    }
    // Counted over the whole walk, so a loop of links ends here: the eighth link is followed, the
    // ninth refused.
    if (++hops > kMaxLinkHops) {
      return base::Fail(base::Errorf("open {}: too many levels of symbolic links", base::Quote(component)));
    }
    // A relative target starts from the folder holding the link: "../b" found in /a becomes
    // "/a/../b", cleaned to "/b". current_path contains only components opened as real
    // directories, so it names no link.
    std::string resolved = target->starts_with('/') ? *target : current_path + "/" + *target;
    auto target_parts = SplitComponents(CleanAbsolute(resolved));
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
    current = OpenRoot();
    if (!current) return current;
    current_path.assign(1, '/');
  }
  return current;
}

base::Status EnsureChildDir(int parent_fd, const std::string& name, uid_t owner, mode_t mode) {
  if (auto valid = ValidateComponent(name); !valid) return valid;
  const std::string quoted = base::Quote(name);
  // An existing entry is accepted here and judged below, whatever it turns out to be.
  if (::mkdirat(parent_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("secdir: mkdir {}: {}", quoted, base::ErrnoError(errno)));
  }
  base::UniqueFd dir(::openat(parent_fd, name.c_str(), kDirFlags));
  if (dir.get() < 0) return base::Fail(base::Errorf("secdir: open {}: {}", quoted, base::ErrnoError(errno)));
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return base::Fail(base::Errorf("secdir: fstat {}: {}", quoted, base::ErrnoError(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return base::Fail(base::Errorf("secdir: {} exists and is not a directory", quoted));
  // Checked before fchmod, so a directory of another owner is refused with its mode unchanged.
  // Ownership is not altered here: a new directory belongs to the process's effective user, which
  // therefore has to match owner.
  if (info.st_uid != owner) {
    return base::Fail(base::Errorf("secdir: {} owned by uid {}, want {}", quoted, info.st_uid, owner));
  }
  // The umask may have removed bits from mkdirat's mode, and an existing directory can have any
  // mode, so it is set explicitly.
  if (::fchmod(dir.get(), mode) != 0) {
    return base::Fail(base::Errorf("secdir: chmod {}: {}", quoted, base::ErrnoError(errno)));
  }
  if (::fstat(dir.get(), &info) != 0) {
    return base::Fail(base::Errorf("secdir: re-fstat {}: {}", quoted, base::ErrnoError(errno)));
  }
  if ((info.st_mode & kDisallowedModeBits) != 0) {
    return base::Fail(base::Errorf("secdir: {} still group/other writable after chmod", quoted));
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateMode(mode_t mode) {
  if ((mode & kDisallowedModeBits) != 0) {
    return base::Fail(base::Errorf("secdir: mode {:o} must not be group/other writable", mode & 07777));
  }
  return base::Ok();
}

base::Status Ensure(std::string_view path, uid_t owner, mode_t mode) {
  // Comparing with the cleaned form refuses "/a/", "/a//b" and "/a/../b" rather than correcting
  // them. "/" passes this test but is refused below, because its last component is empty.
  if (path.empty() || !path.starts_with('/') || CleanAbsolute(path) != path) {
    return base::Fail(base::Errorf("secdir: path must be clean and absolute: {}", base::Quote(path)));
  }
  if (auto valid = ValidateMode(mode); !valid) return valid;
  size_t slash = path.rfind('/');
  std::string parent(path.substr(0, slash));
  std::string name(path.substr(slash + 1));
  if (auto valid = ValidateComponent(name); !valid) {
    return base::Fail(base::Errorf("secdir: {}: {}", base::Quote(path), valid.error()));
  }
  // For "/run" the only slash is at 0, which leaves the parent empty and means the root itself.
  auto parent_fd = OpenAbsoluteDir(parent.empty() ? "/" : parent);
  if (!parent_fd) {
    return base::Fail(base::Errorf("secdir: open parent of {}: {}", base::Quote(path), parent_fd.error()));
  }
  return EnsureChildDir(parent_fd->get(), name, owner, mode);
}

}  // namespace trelm::secdir
