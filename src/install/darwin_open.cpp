/*
 * Opens directories and regular files by descriptor so that no symbolic link is followed on the
 * way. Single names go through openAndStat, which validates the name, opens it and checks the kind
 * with fstat on the descriptor it got. Absolute paths are walked from "/" by repeating that step,
 * each level serving as parent of the next. A retained directory adds the identity seen at
 * opening, which verifyPathIdentity later compares with both the descriptor and a new walk.
 */
#include "install/darwin_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/defer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "install/darwin_syscalls.h"
#include "platform/file_system.h"

namespace trelm::install {
namespace {

// O_NOFOLLOW guards only the last component of a path, which is why callers pass one name at a
// time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The text is cut before it is quoted, so a long name cannot lose its closing quote.
std::string quotedName(std::string_view text) { return base::Quote(base::CutForMessage(text)); }

// Opens name under parent with flags and fstats the result; `fits` decides whether it is the
// kind wanted, else the descriptor is closed and `wrong_kind` returned.
base::Result<darwinOpened> openAndStat(int parent_fd, std::string_view name, int flags,
                                       bool (*fits)(mode_t), const char* wrong_kind) {
  if (auto valid = validateDarwinName(name); !valid) return base::Fail(valid.error());
  const std::string entry(name);
  darwinOpened opened;
  opened.fd = darwinCalls().openat(parent_fd, entry.c_str(), flags, 0);
  if (opened.fd < 0) return base::Fail(base::PathError("openat", entry, errno));
  // Closes the descriptor on both failures below. The errno has already been passed to PathError
  // by the time this runs, so close cannot disturb it. Dismiss hands the descriptor to the caller.
  base::Defer close_fd([&] { ::close(opened.fd); });
  if (darwinCalls().fstat(opened.fd, &opened.st) != 0) {
    return base::Fail(base::PathError("fstat", entry, errno));
  }
  if (!fits(opened.st.st_mode)) return base::Fail(base::Errorf("entry {} is not {}", quotedName(name), wrong_kind));
  close_fd.Dismiss();
  return opened;
}

bool isDir(mode_t mode) { return S_ISDIR(mode); }
bool isRegular(mode_t mode) { return S_ISREG(mode); }

// For "/tmp//x" the first part is "tmp", the rest becomes "/x", and its empty first part refuses
// the path. "/" is accepted early because it would yield an empty part too.
bool isCleanAbsolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  if (path.ends_with('/')) return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Result<darwinOpened> openDarwinDirAt(int parent_fd, std::string_view name) {
  return openAndStat(parent_fd, name, kDirFlags, isDir, "a directory");
}

base::Result<darwinOpened> openDarwinFileAt(int parent_fd, std::string_view name) {
  // O_NONBLOCK and O_NOCTTY: an entry swapped for a FIFO or a terminal after it was seen as a
  // file must neither block the open nor become the process's terminal; fstat refuses it.
  return openAndStat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                     isRegular, "a regular file");
}

base::Result<darwinOpened> openDarwinAbsoluteDir(std::string_view path) {
  if (!isCleanAbsolute(path)) {
    return base::Fail(base::Errorf("directory path must be clean and absolute: {}", quotedName(path)));
  }
  // On macOS /var is itself a link, which the walk would refuse, so the walk uses the path
  // returned here.
  const std::string walked = platform::LinkFreeSystemPath(path);
  darwinOpened level;
  level.fd = darwinCalls().openat(AT_FDCWD, "/", kDirFlags, 0);
  if (level.fd < 0) return base::Fail(base::PathError("open", "/", errno));
  // Captures level by reference, so it closes whichever level is current when a step fails.
  base::Defer close_level([&] { ::close(level.fd); });
  // For "/" nothing remains and the loop is skipped, which leaves level.st unfilled until the
  // fstat after the loop.
  std::string_view rest = std::string_view(walked).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto next = openDarwinDirAt(level.fd, part);
    if (!next) return base::Fail(next.error());
    ::close(level.fd);
    level = *next;
  }
  if (darwinCalls().fstat(level.fd, &level.st) != 0) {
    return base::Fail(base::PathError("fstat", walked, errno));
  }
  if (!S_ISDIR(level.st.st_mode)) return base::Fail(base::Error("path is not a directory"));
  close_level.Dismiss();
  return level;
}

// Keeps the path as the caller gave it, so a later check repeats the whole resolution.
base::Result<darwinRetainedDir> openDarwinRetainedDir(std::string_view path) {
  auto opened = openDarwinAbsoluteDir(path);
  if (!opened) return base::Fail(opened.error());
  return darwinRetainedDir{.fd = opened->fd, .path = std::string(path), .identity = darwinIdentity(opened->st)};
}

// The descriptor is checked first, then the path. If the folder was renamed and another made in
// its place, the first check passes and the second fails.
base::Status verifyPathIdentity(const darwinRetainedDir& dir) {
  struct stat st{};
  if (darwinCalls().fstat(dir.fd, &st) != 0) return base::Fail(base::PathError("fstat", dir.path, errno));
  if (!darwinIdentity(st).same(dir.identity)) {
    return base::Fail(base::Error("retained directory descriptor identity changed"));
  }
  auto walked = openDarwinAbsoluteDir(dir.path);
  if (!walked) return base::Fail(walked.error());
  const bool same = darwinIdentity(walked->st).same(dir.identity);
  ::close(walked->fd);
  if (!same) return base::Fail(base::Error("directory path identity changed"));
  return base::Ok();
}

}  // namespace trelm::install
