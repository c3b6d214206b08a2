/*
 * Walks directory trees through descriptors to copy, re-own, list or remove them. A walk lists one
 * directory, looks at each name without following links, opens folders (and, unless removing,
 * files), and goes on only if the opened entry is the one it saw. Each folder entered raises the
 * depth by one until the limit refuses it. The first error ends the walk: copyDarwinTreeAt then
 * tries to remove its partial copy, while re-owning and removal leave what they already changed as
 * it is.
 */
#include "install/darwin_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/defer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"

namespace trelm::install {
namespace {

std::string quotedName(std::string_view text) { return base::Quote(base::CutForMessage(text)); }

base::Status tooDeep(std::string_view name) {
  return base::Fail(base::Errorf("directory tree deeper than {} levels at {}", kMaxDarwinTreeDepth, quotedName(name)));
}

// A link is reported as a link, so callers can refuse it by its own type and not by that of its
// target.
base::Result<struct stat> statNoFollow(int parent_fd, const std::string& name) {
  struct stat st{};
  if (darwinCalls().fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("fstatat", name, errno));
  }
  return st;
}

base::Status copyContents(int source_fd, int destination_fd, int depth);

base::Status copyDirectoryEntry(int source_fd, int destination_fd, const std::string& name,
                                const struct stat& seen, int depth) {
  // `depth` is 0 for the entries of the starting directory. A folder found at depth 127 is still
  // entered and its files are handled at 128, but a folder found at 128 is refused, so 128 nested
  // folders fit below the start.
  if (depth >= kMaxDarwinTreeDepth) return tooDeep(name);
  auto source = openDarwinDirAt(source_fd, name);
  if (!source) return base::Fail(source.error());
  base::Defer close_source([&] { ::close(source->fd); });
  // The name may have been given to another folder between the stat and the open; differing
  // identities turn that into an error instead of a copy of the wrong folder.
  if (!darwinIdentity(source->st).same(darwinIdentity(seen))) {
    return base::Fail(base::Errorf("source directory {} changed during snapshot", quotedName(name)));
  }
  // The mask keeps the nine permission bits and drops the file type, set-ID and sticky bits:
  // 041755 becomes 0755.
  auto made = createDarwinDirAt(destination_fd, name, seen.st_mode & 0777);
  if (!made) return base::Fail(made.error());
  base::Defer close_made([&] { ::close(made->fd); });
  return copyContents(source->fd, made->fd, depth + 1);
}

base::Status copyFileEntry(int source_fd, int destination_fd, const std::string& name,
                           const struct stat& seen) {
  auto source = openDarwinFileAt(source_fd, name);
  if (!source) return base::Fail(source.error());
  base::Defer close_source([&] { ::close(source->fd); });
  if (!darwinIdentity(source->st).same(darwinIdentity(seen))) {
    return base::Fail(base::Errorf("source file {} changed during snapshot", quotedName(name)));
  }
  auto copied = copyDarwinFileFDAt(source->fd, destination_fd, name, seen.st_mode & 0777);
  if (!copied) return base::Fail(copied.error());
  return base::Ok();
}

base::Status copyContents(int source_fd, int destination_fd, int depth) {
  // The listing closes its own duplicate descriptor before the loop starts, so the recursion holds
  // just the pair of folders of each level.
  auto names = readDarwinDir(source_fd);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    auto seen = statNoFollow(source_fd, name);
    if (!seen) return base::Fail(seen.error());
    base::Status copied;
    if (S_ISDIR(seen->st_mode)) {
      copied = copyDirectoryEntry(source_fd, destination_fd, name, *seen, depth);
    } else if (S_ISREG(seen->st_mode)) {
      copied = copyFileEntry(source_fd, destination_fd, name, *seen);
    } else {
      copied = base::Fail(base::Errorf("source contains non-regular file {}", quotedName(name)));
    }
    if (!copied) return copied;
  }
  return base::Ok();
}

base::Status chownTree(int root_fd, uid_t uid, gid_t gid, int depth);

base::Status chownEntry(int parent_fd, const std::string& name, uid_t uid, gid_t gid, int depth) {
  auto seen = statNoFollow(parent_fd, name);
  if (!seen) return base::Fail(seen.error());
  const bool directory = S_ISDIR(seen->st_mode);
  // Refused before the open, because merely opening a FIFO or a device can block or have an
  // effect.
  if (!directory && !S_ISREG(seen->st_mode)) {
    return base::Fail(base::Errorf("app contains non-regular file {}", quotedName(name)));
  }
  if (directory && depth >= kMaxDarwinTreeDepth) return tooDeep(name);
  auto opened = directory ? openDarwinDirAt(parent_fd, name) : openDarwinFileAt(parent_fd, name);
  if (!opened) return base::Fail(opened.error());
  base::Defer close_fd([&] { ::close(opened->fd); });
  if (!darwinIdentity(opened->st).same(darwinIdentity(*seen))) {
    return base::Fail(base::Errorf("app entry {} changed during ownership update", quotedName(name)));
  }
  if (directory) return chownTree(opened->fd, uid, gid, depth + 1);
  if (darwinCalls().fchown(opened->fd, uid, gid) != 0) return base::Fail(base::PathError("fchown", name, errno));
  return base::Ok();
}

// Works from the leaves up: a folder changes hands only after everything in it has. While the walk
// is inside a folder, the new owner therefore has no owner's rights over that folder yet and can't
// use them to swap its entries.
base::Status chownTree(int root_fd, uid_t uid, gid_t gid, int depth) {
  auto names = readDarwinDir(root_fd);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    if (auto changed = chownEntry(root_fd, name, uid, gid, depth); !changed) return changed;
  }
  if (darwinCalls().fchown(root_fd, uid, gid) != 0) return base::Fail(base::PathError("fchown", ".", errno));
  return base::Ok();
}

base::Status removeEntry(int parent_fd, const std::string& name, int depth) {
  struct stat st{};
  if (darwinCalls().fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Already gone counts as removed, so a removal that was cut short can be run again.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("fstatat", name, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (darwinCalls().unlinkat(parent_fd, name.c_str(), 0) != 0) {
      return base::Fail(base::PathError("unlinkat", name, errno));
    }
    return base::Ok();
  }
  // The entry being removed is level 0 and its folders count from 1, as in a copy's contents,
  // so every tree a copy made can be removed again.
  if (depth > kMaxDarwinTreeDepth) return tooDeep(name);
  auto opened = openDarwinDirAt(parent_fd, name);
  if (!opened) return base::Fail(opened.error());
  const darwinFileIdentity identity = darwinIdentity(st);
  {
    base::Defer close_fd([&] { ::close(opened->fd); });
    if (!darwinIdentity(opened->st).same(identity)) {
      return base::Fail(base::Errorf("directory {} changed during removal", quotedName(name)));
    }
    auto names = readDarwinDir(opened->fd);
    if (!names) return base::Fail(names.error());
    for (const std::string& inner : *names) {
      if (auto removed = removeEntry(opened->fd, inner, depth + 1); !removed) return removed;
    }
  }
  // Emptying the folder takes time in which its name could pass to another one, so check again
  // that the name still leads to the folder that was emptied.
  if (auto same = requireDarwinIdentityAt(parent_fd, name, identity); !same) return same;
  // AT_REMOVEDIR takes only an empty directory: an entry added after the listing makes this call
  // fail and isn't lost with the folder.
  if (darwinCalls().unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(base::PathError("unlinkat", name, errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<darwinCreatedDir> copyDarwinTreeAt(int source_fd, int destination_parent_fd,
                                                std::string_view destination_name,
                                                const std::function<base::Status()>& created) {
  struct stat st{};
  if (darwinCalls().fstat(source_fd, &st) != 0) return base::Fail(base::PathError("fstat", "source", errno));
  auto made = createDarwinDirAt(destination_parent_fd, destination_name, st.st_mode & 0777);
  // Leaves before the cleanup below, because whatever holds the name after a failed creation may
  // not belong to this copy. On success the caller owns the open descriptor and must close it.
  if (!made) return made;
  auto copied = created ? created() : base::Status(base::Ok());
  if (copied) copied = copyDarwinTreeContents(source_fd, made->fd);
  // A failing `created` skips the copying and ends here too. The result of the cleanup is dropped
  // so that the caller sees the error that stopped the copy.
  if (!copied) {
    ::close(made->fd);
    (void)removeDarwinEntryAt(destination_parent_fd, destination_name);
    return base::Fail(copied.error());
  }
  return made;
}

// Nothing is undone on failure: entries already copied stay in the destination.
base::Status copyDarwinTreeContents(int source_fd, int destination_fd) {
  return copyContents(source_fd, destination_fd, 0);
}

base::Status chownDarwinTreeFD(int root_fd, uid_t uid, gid_t gid) { return chownTree(root_fd, uid, gid, 0); }

base::Result<std::vector<std::string>> readDarwinDir(int fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // to keep the caller's open.
  const int copy = ::dup(fd);
  if (copy < 0) return base::Fail(base::PathError("dup", "directory", errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // close() may overwrite errno, so the reason is saved first.
    const int err = errno;
    ::close(copy);
    return base::Fail(base::PathError("fdopendir", "directory", err));
  }
  // The duplicate shares the caller's read position: start from the top every time.
  ::rewinddir(dir);
  std::vector<std::string> names;
  int listing_error = 0;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listing_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool closed = ::closedir(dir) == 0;
  const int close_error = errno;
  if (listing_error != 0) return base::Fail(base::PathError("readdir", "directory", listing_error));
  if (!closed) return base::Fail(base::PathError("closedir", "directory", close_error));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status removeDarwinEntryAt(int parent_fd, std::string_view name) {
  if (auto valid = validateDarwinName(name); !valid) return valid;
  // The copy supplies the terminating null that the system calls need and a string_view doesn't
  // promise.
  return removeEntry(parent_fd, std::string(name), 0);
}

base::Status removeDarwinEntryAtOnce(int parent_fd, std::string_view name, std::string_view aside) {
  if (auto valid = validateDarwinName(name); !valid) return valid;
  if (auto valid = validateDarwinName(aside); !valid) return valid;
  const std::string from(name);
  const std::string to(aside);
  // The exclusive rename below fails while `aside` is taken, so remains of an earlier removal must
  // go first, even when `name` itself is missing.
  if (auto left = removeEntry(parent_fd, to, 0); !left) return left;
  if (darwinCalls().renameatx_np(parent_fd, from.c_str(), parent_fd, to.c_str()) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Errorf("rename {} to {}: {}", quotedName(from), quotedName(to), base::ErrnoError(errno)));
  }
  // The flush comes before anything is emptied, so that the rename is recorded first. If it fails,
  // the whole entry stays under `aside`, where the next call with the same names clears it.
  if (darwinCalls().fsync(parent_fd) != 0) return base::Fail(base::PathError("fsync", "parent of " + from, errno));
  return removeEntry(parent_fd, to, 0);
}

}  // namespace trelm::install
