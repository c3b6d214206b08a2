/*
 * Copies regular files and folder trees between two open folders, working by descriptor and entry
 * name. A single file goes through CopyFile and then Finish; a tree goes through copyTreeContents,
 * which calls itself for subfolders and uses the same two helpers for each file. Links and other
 * kinds of entry are refused. Cleanup is split by level: CopyFile unlinks its own unfinished file,
 * and the two BetweenRoots functions remove what a later failure leaves.
 */
#include "guardian/update/snapshot_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/defer.h"
#include "base/system_error.h"
#include "guardian/update/known_artifacts.h"
#include "guardian/update/update_error.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"
#include "install/darwin_write.h"

namespace trelm::guardian {
namespace {

// Does not follow a link, so callers see the link itself and refuse it as neither file nor folder.
base::Result<struct stat> StatAt(int dir_fd, std::string_view name) {
  const std::string entry(name);
  struct stat st{};
  if (install::darwinCalls().fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", entry, errno));
  }
  return st;
}

// A failed lookup is returned as an error and not taken for an absent name.
base::Status Absent(int dir_fd, std::string_view name) {
  auto present = presentAt(dir_fd, name);
  if (!present) return base::Fail(present.error());
  if (*present) return base::Fail(updateError("update_recovery_residue_present"));
  return base::Ok();
}

// One failure keeps its own error; only two or more are joined.
base::Status Joined(std::vector<base::Error> failures) {
  if (failures.empty()) return base::Ok();
  if (failures.size() == 1) return base::Fail(failures.front());
  return base::Fail(base::Join(std::move(failures)));
}

// Opens the new entry again, gives it its owner and, for a file, flushes it.
base::Status Finish(int dir_fd, std::string_view name, bool folder, bool owner, uid_t uid, gid_t gid) {
  auto opened = folder ? install::openDarwinDirAt(dir_fd, name) : install::openDarwinFileAt(dir_fd, name);
  if (!opened) return base::Fail(opened.error());
  // Failures are collected instead of returned at once, so the descriptor is closed on every path
  // and a failed close is reported beside an earlier error.
  std::vector<base::Error> failures;
  if (owner && install::darwinCalls().fchown(opened->fd, uid, gid) != 0) {
    failures.push_back(base::PathError("fchown", name, errno));
  }
  if (!folder && install::darwinCalls().fsync(opened->fd) != 0) failures.push_back(base::PathError("fsync", name, errno));
  if (::close(opened->fd) != 0) failures.push_back(base::PathError("close", name, errno));
  return Joined(std::move(failures));
}

// The bytes of `from` into `to` from their current positions, then `to` given `mode` exactly.
base::Status CopyBytes(int from, int to, mode_t mode, std::string_view name) {
  std::vector<char> buffer(64 * 1024);
  // Runs until read returns 0, since one read may bring less than a full buffer. A file of 150,000
  // bytes can take reads of 65,536, 65,536 and 18,928 bytes, then the empty one.
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    // A signal that arrives before any byte was read is no failure; the read is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", name, errno));
    if (n == 0) break;
    if (auto written = install::writeDarwinFD(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
  // The creation mode went through the file-creation mask: under umask 077 a 0755 file starts as
  // 0700, and only this call makes it 0755.
  if (install::darwinCalls().fchmod(to, mode) != 0) return base::Fail(base::PathError("fchmod", name, errno));
  return base::Ok();
}

base::Status CopyFile(int source_dir, std::string_view source_name, int destination_dir,
                      std::string_view destination_name, const createdHook& created = {}) {
  // Gives a taken name its own error code; O_EXCL below still refuses a name that appears after
  // this check.
  if (auto absent = Absent(destination_dir, destination_name); !absent) return absent;
  auto st = StatAt(source_dir, source_name);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(updateError("update_snapshot_invalid"));
  auto source = install::openDarwinFileAt(source_dir, source_name);
  if (!source) return base::Fail(source.error());
  base::Defer closed([fd = source->fd] { ::close(fd); });
  // The name was looked up and opened in two steps. A different device or inode means it was
  // replaced in between, and the kind and mode checked above belong to another file.
  if (source->st.st_dev != st->st_dev || source->st.st_ino != st->st_ino) {
    return base::Fail(updateError("update_snapshot_invalid"));
  }
  const std::string entry(destination_name);
  // Keeps the permission bits only: 04755 becomes 0755, without the set-user-ID bit.
  const mode_t mode = st->st_mode & 0777;
  const int fd = install::darwinCalls().openat(destination_dir, entry.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("openat", entry, errno));
  base::Defer closed_copy([fd] { ::close(fd); });
  // Set up only after the exclusive creation succeeded, so an early return can unlink just the
  // file made here, never one that was there before.
  base::Defer unlink_copy([&] { (void)install::darwinCalls().unlinkat(destination_dir, entry.c_str(), 0); });
  // Runs while the copy is still empty, so the caller can record the entry before it holds data; a
  // failing hook also unlinks it.
  if (created) {
    if (auto marked = created(); !marked) return marked;
  }
  if (auto copied = CopyBytes(source->fd, fd, mode, entry); !copied) return copied;
  unlink_copy.Dismiss();
  return base::Ok();
}

}  // namespace

base::Status copyFileBetweenRoots(int source_dir, std::string_view source_name, int destination_dir,
                                  std::string_view destination_name, const createdHook& created) {
  // Nothing to remove on this path: CopyFile has unlinked its own partial file, and a name that
  // was already taken must stay untouched.
  if (auto copied = CopyFile(source_dir, source_name, destination_dir, destination_name, created); !copied) {
    return copied;
  }
  // Leaves the owner as created, so the zeros are not used. CopyFile no longer guards the copy by
  // now, so a failed flush has to remove it here.
  if (auto finished = Finish(destination_dir, destination_name, false, false, 0, 0); !finished) {
    (void)install::removeDarwinEntryAt(destination_dir, destination_name);
    return finished;
  }
  return base::Ok();
}

base::Status copyTreeBetweenRoots(int source_dir, std::string_view source_name, int destination_dir,
                                  std::string_view destination_name, uid_t uid, gid_t gid,
                                  const createdHook& created) {
  // Must come before the copy, because the failure path below removes whatever stands under the
  // destination name, including something that was there before.
  if (auto absent = Absent(destination_dir, destination_name); !absent) return absent;
  auto copied = copyTreeContents(source_dir, source_name, destination_dir, destination_name, uid, gid, created);
  if (!copied) (void)install::removeDarwinEntryAt(destination_dir, destination_name);
  return copied;
}

// The folder gets the snapshot's permission bits exactly: with the file-creation mask applied,
// a Guardian started under umask 077 could never restore a bundle that matches its fingerprint.
base::Status copyTreeContents(int source_dir, std::string_view source_name, int destination_dir,
                              std::string_view destination_name, uid_t uid, gid_t gid, const createdHook& created) {
  auto st = StatAt(source_dir, source_name);
  if (!st) return base::Fail(st.error());
  // A link to a folder is refused too, since the lookup does not follow it.
  if (!S_ISDIR(st->st_mode)) return base::Fail(updateError("update_snapshot_invalid"));
  auto source = install::openDarwinDirAt(source_dir, source_name);
  if (!source) return base::Fail(source.error());
  base::Defer closed_source([fd = source->fd] { ::close(fd); });
  auto made = install::createDarwinDirAt(destination_dir, destination_name, st->st_mode & 0777);
  if (!made) return base::Fail(made.error());
  base::Defer closed_made([fd = made->fd] { ::close(fd); });
  // Runs for the top folder only; the recursive calls and the file copies below pass no hook.
  if (created) {
    if (auto marked = created(); !marked) return marked;
  }
  auto names = install::readDarwinDir(source->fd);
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    auto entry = StatAt(source->fd, name);
    if (!entry) return base::Fail(entry.error());
    if (S_ISDIR(entry->st_mode)) {
      // Depth first: for a/b/f, the file f gets its owner first, then b, then a. An error at any
      // depth ends the whole copy and leaves the partial tree to copyTreeBetweenRoots.
      if (auto copied = copyTreeContents(source->fd, name, made->fd, name, uid, gid); !copied) return copied;
    } else if (S_ISREG(entry->st_mode)) {
      // The partial tree goes as a whole, so a failed file needs no removal of its own.
      if (auto copied = CopyFile(source->fd, name, made->fd, name); !copied) return copied;
      if (auto owned = Finish(made->fd, name, false, true, uid, gid); !owned) return owned;
    } else {
      return base::Fail(updateError("update_snapshot_invalid"));
    }
  }
  std::vector<base::Error> failures;
  // The folder keeps its creator as owner until everything inside is in place.
  if (install::darwinCalls().fchown(made->fd, uid, gid) != 0) {
    failures.push_back(base::PathError("fchown", destination_name, errno));
  }
  return Joined(std::move(failures));
}

}  // namespace trelm::guardian
