/*
 * Installs an application bundle by building a complete copy beside the destination and renaming
 * it into place. The copy descends through directory descriptors, checks that each opened entry is
 * the one it examined, and flushes contents before the folder that lists them. Only then is the
 * tree opened up, given to root and swapped in, with the previous application parked under a fixed
 * name until the new one has landed. A failure before the swap leaves the installed application
 * untouched, and the stage is removed on the way out. The same code reads the bundle identifier
 * from an Info.plist by text search.
 */
#include "install/app_bundle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/defer.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/system_error.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"
#include "install/darwin_write.h"
#include "install/leftovers.h"

namespace trelm::install {
namespace {

constexpr std::string_view kIdentifierKey = "<key>CFBundleIdentifier</key>";
constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string>";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// "/Applications/Trelm.app" gives "/Applications"; an empty parent becomes "/", so callers can
// always append a name to a real folder.
std::string parentOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

base::Status syncFD(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::Fail(base::PathError("sync", path, errno));
  return base::Ok();
}

// Declared ahead because copyLevel and copyFolder call each other, one round for each level of
// folders.
base::Status copyLevel(int source_fd, const std::string& source_path, int destination_fd,
                       int depth);

base::Status copyFolder(int source_fd, const std::string& path, const std::string& name,
                        const struct stat& seen, int destination_fd, int depth) {
  // The bundle's own entries arrive with depth 0 and their children with 1, so this bounds both
  // the recursion and the number of descriptors held open, two for each level.
  if (depth >= kMaxDarwinTreeDepth) {
    return base::Fail(base::Errorf("目录层级超过 {}: {}", kMaxDarwinTreeDepth, path));
  }
  auto source = openDarwinDirAt(source_fd, name);
  if (!source) return base::Fail(base::Errorf("读取 {}: {}", path, source.error()));
  base::Defer close_source([&] { ::close(source->fd); });
  // The entry was examined by name and then opened by name. Comparing device, inode and type
  // catches one that was exchanged between the two calls, before anything is made from it.
  if (!darwinIdentity(source->st).same(darwinIdentity(seen))) {
    return base::Fail(base::Errorf("读取 {}: changed during copy", path));
  }
  // The mask keeps the nine permission bits, so a folder with mode 01777 is made with 0777.
  auto made = createDarwinDirAt(destination_fd, name, seen.st_mode & 0777);
  if (!made) return base::Fail(base::Errorf("建目录 {}: {}", path, made.error()));
  base::Defer close_made([&] { ::close(made->fd); });
  return copyLevel(source->fd, path, made->fd, depth + 1);
}

base::Status copyFile(int source_fd, const std::string& path, const std::string& name,
                      const struct stat& seen, int destination_fd) {
  auto source = openDarwinFileAt(source_fd, name);
  if (!source) return base::Fail(base::Errorf("读取 {}: {}", path, source.error()));
  base::Defer close_source([&] { ::close(source->fd); });
  if (!darwinIdentity(source->st).same(darwinIdentity(seen))) {
    return base::Fail(base::Errorf("读取 {}: changed during copy", path));
  }
  // The permission bits only: a set-user, set-group or sticky bit is not carried into root's copy.
  if (auto copied = copyDarwinFileFDAt(source->fd, destination_fd, name, seen.st_mode & 0777);
      !copied) {
    return base::Fail(base::Errorf("复制到 {}: {}", name, copied.error()));
  }
  // The copy is opened again by name because flushing needs a descriptor of its own. The name in
  // these errors is the entry's own, not its full path.
  auto written = openDarwinFileAt(destination_fd, name);
  if (!written) return base::Fail(base::Errorf("复制到 {}: {}", name, written.error()));
  base::Defer close_written([&] { ::close(written->fd); });
  return syncFD(written->fd, name);
}

base::Status copyLevel(int source_fd, const std::string& source_path, int destination_fd,
                       int depth) {
  auto names = readDarwinDir(source_fd);
  if (!names) return base::Fail(base::Errorf("读取 {}: {}", source_path, names.error()));
  for (const std::string& name : *names) {
    const std::string path = source_path + "/" + name;
    struct stat seen{};
    // Not following links is what lets the test below see a link at all; a followed one would look
    // like the file or folder it points to.
    if (darwinCalls().fstatat(source_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::Errorf("读取 {}: {}", path, base::ErrnoError(errno)));
    }
    base::Status copied;
    if (S_ISLNK(seen.st_mode)) {
      copied = base::Fail(base::Errorf("拒绝复制符号链接: {}", path));
    } else if (S_ISDIR(seen.st_mode)) {
      copied = copyFolder(source_fd, path, name, seen, destination_fd, depth);
    } else if (S_ISREG(seen.st_mode)) {
      copied = copyFile(source_fd, path, name, seen, destination_fd);
    } else {
      copied = base::Fail(base::Errorf("拒绝复制特殊文件: {}", path));
    }
    // The first failure ends the whole copy. What was already written stays in the destination,
    // and installAppBundle removes it with the stage.
    if (!copied) return copied;
  }
  // Comes after the loop so that the folder is flushed with all its entries present. The source
  // path serves only to name the folder in an error.
  return syncFD(destination_fd, source_path);
}

base::Status copyBundleInto(const std::string& bundle, const std::string& stage) {
  struct stat st{};
  if (::lstat(bundle.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("读取 {}: {}", bundle, base::ErrnoError(errno)));
  }
  // copyLevel examines only what lies inside the folder, so a bundle path that is itself a link
  // has to be refused here.
  if (S_ISLNK(st.st_mode)) return base::Fail(base::Errorf("拒绝复制符号链接: {}", bundle));
  auto source = openDarwinAbsoluteDir(bundle);
  if (!source) return base::Fail(base::Errorf("读取 {}: {}", bundle, source.error()));
  base::Defer close_source([&] { ::close(source->fd); });
  auto destination = openDarwinAbsoluteDir(stage);
  if (!destination) return base::Fail(base::Errorf("建 stage 临时目录: {}", destination.error()));
  base::Defer close_destination([&] { ::close(destination->fd); });
  return copyBundleTree(source->fd, bundle, destination->fd);
}

// Changes the owner of everything below `root` first and of `root` last. The iterator does not
// descend through links to folders by default, so the walk stays inside the tree. A walk that
// breaks off is a failure, since part of the tree would keep its old owner.
base::Status chownTreeWith(const changeOwnerFunc& chown, const std::string& root, int uid,
                           int gid) {
  std::error_code walk_failed;
  std::filesystem::recursive_directory_iterator it(root, walk_failed);
  for (; !walk_failed && it != std::filesystem::recursive_directory_iterator();
       it.increment(walk_failed)) {
    const std::string path = it->path().string();
    if (auto owned = chown(path, uid, gid); !owned) {
      return base::Fail(base::Errorf("chown {}: {}", path, owned.error()));
    }
  }
  if (walk_failed) return base::Fail(base::Errorf("chown {}: {}", root, walk_failed.message()));
  if (auto owned = chown(root, uid, gid); !owned) {
    return base::Fail(base::Errorf("chown {}: {}", root, owned.error()));
  }
  return base::Ok();
}

// A path that does not exist counts as removed, because remove_all reports no error for it.
base::Status removeAll(const std::string& path) {
  std::error_code failed;
  std::filesystem::remove_all(path, failed);
  if (failed) return base::Fail(base::PathError("remove", path, failed.value()));
  return base::Ok();
}

// Steps 4 to 9 of the swap; the stage is removed by the caller whatever happens.
base::Status stageAndSwap(const appBundleStep& step, const std::string& stage) {
  if (auto copied = copyBundleInto(step.bundle, stage); !copied) return copied;
  // mkdtemp creates the stage with mode 0700 and a rename keeps the mode. Without this step other
  // users could not enter the installed application; doing it after the copy keeps them out while
  // the stage is incomplete.
  if (::chmod(stage.c_str(), 0755) != 0) {
    return base::Fail(base::Errorf("chmod stage {}: {}", stage, base::ErrnoError(errno)));
  }
  if (auto owned = chownTreeWith(step.chown, stage, 0, 0); !owned) return owned;
  const std::string old = parentOf(step.destination) + "/" + std::string(kAppInstallOld);
  // A folder left under this name by an earlier run would make the next rename fail, since a
  // folder cannot be renamed onto one that is not empty.
  if (auto cleared = removeAll(old); !cleared) {
    return base::Fail(base::Errorf("清理旧 old 目录 {}: {}", old, cleared.error()));
  }
  struct stat st{};
  // lstat makes a dangling link at the destination count as a previous application too. Only
  // ENOENT means a first install; with another error it is unknown what is there, so nothing is
  // moved.
  const bool had_previous = ::lstat(step.destination.c_str(), &st) == 0;
  if (!had_previous && errno != ENOENT) {
    return base::Fail(base::Errorf("检查旧 App {}: {}", step.destination, base::ErrnoError(errno)));
  }
  if (had_previous) {
    if (auto moved = step.rename(step.destination, old); !moved) {
      return base::Fail(base::Errorf("移走旧 App {}: {}", step.destination, moved.error()));
    }
  }
  // Between the previous rename and this one the destination does not exist, so nothing slow
  // belongs between them.
  if (auto placed = step.rename(stage, step.destination); !placed) {
    // Never leave the machine without an application: the previous one goes back first.
    if (had_previous) (void)step.rename(old, step.destination);
    return base::Fail(base::Errorf("落位 App 到 {}: {}", step.destination, placed.error()));
  }
  (void)base::SyncPath(parentOf(step.destination));
  (void)removeAll(old);
  // The flush of the parent folder and the removal of the old application are best effort: by now
  // the new one is in place, and a leftover is cleared by the next install.
  return base::Ok();
}

}  // namespace

std::optional<std::string> bundleIdentifierIn(std::string_view plist) {
  // A key without a usable string after it does not end the search; the next occurrence is tried.
  for (std::size_t at = plist.find(kIdentifierKey); at != std::string_view::npos;
       at = plist.find(kIdentifierKey, at + 1)) {
    // For "<key>CFBundleIdentifier</key>\n  <string>a.b</string>" the white space and the opening
    // tag are dropped, leaving "a.b</string>". The next '<' is at 3, so "a.b" is returned.
    std::string_view rest = plist.substr(at + kIdentifierKey.size());
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with(kStringOpen)) continue;
    rest.remove_prefix(kStringOpen.size());
    const std::size_t end = rest.find('<');
    // An empty value has its '<' at 0 and is passed over, as is text that is never closed.
    if (end == 0 || end == std::string_view::npos) continue;
    if (!rest.substr(end).starts_with(kStringClose)) continue;
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

base::Result<std::string> readBundleIdentifier(const std::string& info_plist) {
  auto text = base::ReadFileLimited(info_plist, kMaxInfoPlistBytes);
  if (!text) return base::Fail(base::Errorf("读取 {}: {}", info_plist, text.error()));
  auto identifier = bundleIdentifierIn(*text);
  if (!identifier) return base::Fail(base::Errorf("{} 缺少 CFBundleIdentifier", info_plist));
  return *identifier;
}

base::Result<bool> samePath(const std::string& a, const std::string& b) {
  const auto resolve = [](const std::string& path) -> base::Result<std::string> {
    std::error_code failed;
    auto resolved = std::filesystem::canonical(path, failed);
    if (!failed) return resolved.string();
    // On a first install the destination does not exist yet and cannot be resolved, which must not
    // stop the install.
    if (failed == std::errc::no_such_file_or_directory) return path;
    return base::Fail(base::Errorf("解析 {}: {}", path, failed.message()));
  };
  auto left = resolve(a);
  if (!left) return base::Fail(left.error());
  auto right = resolve(b);
  if (!right) return base::Fail(right.error());
  return *left == *right;
}

base::Status copyBundleTree(int source_fd, const std::string& source_path, int destination_fd) {
  return copyLevel(source_fd, source_path, destination_fd, 0);
}

// Control runs from the same-path check through the parents and the stage to stageAndSwap.
base::Result<std::string> installAppBundle(const appBundleStep& step) {
  auto same = samePath(step.bundle, step.destination);
  if (!same) return base::Fail(same.error());
  // The bundle already is the installed application. Going on would move it aside and replace it
  // with a copy of itself, so nothing is touched.
  if (*same) return step.destination;
  const std::string destination_parent = parentOf(step.destination);
  for (const std::string& folder : {destination_parent, step.runtime_parent}) {
    if (auto made = base::MkdirAll(folder, 0755); !made) {
      return base::Fail(base::Errorf("建目录 {}: {}", folder, made.error()));
    }
  }
  // Runs before the new stage is made, because that stage carries the same prefix.
  SweepLeftovers(destination_parent, kAppStagePrefix);
  std::string stage = LeftoverPattern(destination_parent, kAppStagePrefix);
  // Replaces the end of the pattern in place, so from here on `stage` holds the real folder name.
  if (::mkdtemp(stage.data()) == nullptr) {
    return base::Fail(base::Errorf("建 stage 临时目录: {}", base::ErrnoError(errno)));
  }
  // After a successful swap the stage has been renamed away and this finds nothing to remove.
  base::Defer remove_stage([&] { (void)removeAll(stage); });
  if (auto swapped = stageAndSwap(step, stage); !swapped) return base::Fail(swapped.error());
  return step.destination;
}

}  // namespace trelm::install
