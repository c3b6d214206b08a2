/*
 * Checks, moves aside and removes entries in a folder held open by descriptor, acting on one only
 * when its fingerprint or its recorded identity matches. A removal renames the entry to a cleanup
 * name, fingerprints it there, records its identity in a marker, deletes the tree and drops the
 * marker last. That order lets a later call recognise what an interrupted one left behind. The
 * same markers are handed to the install transaction as callbacks, so its side entries can be
 * recognised by the same test.
 */
#include "guardian/update/known_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/defer.h"
#include "base/system_error.h"
#include "dirsync/dirsync.h"
#include "guardian/update/guardian_owned.h"
#include "guardian/update/update_error.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_open.h"
#include "install/darwin_tree.h"
#include "install/darwin_write.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kCleanupSuffix = ".guardian-cleanup";

// The folder is flushed before success is reported, because callers drop the marker next and the
// deletion has to be on disk by then.
base::Status RemoveAndFlush(int dir_fd, std::string_view name) {
  if (auto removed = install::removeDarwinEntryAt(dir_fd, name); !removed) return removed;
  return dirsync::SyncRoot(dir_fd);
}

// The marker of a removal: the device and inode of the entry under the cleanup name. The top
// of a tree keeps its inode until the removal's very last step, so remains with that identity
// are what the Guardian verified and began to remove.
std::string MarkerName(std::string_view name) { return std::string(name) + ".identity"; }

// Device and inode in decimal with one space, such as "16777220 12345". Marked compares this text
// byte for byte, so a change of format would orphan markers already on disk.
std::string IdentityText(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

base::Result<struct stat> StatAt(int dir_fd, const std::string& name) {
  struct stat st{};
  if (install::darwinCalls().fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", name, errno));
  }
  return st;
}

constexpr std::string_view kPending = "pending";

// Replaced in one rename, so a crash leaves the marker before or after, never a torn one.
base::Status WriteMarker(int marker_dir_fd, const std::string& name, std::string_view text) {
  const std::string marker = MarkerName(name);
  // For the entry "a.guardian-cleanup" the marker is "a.guardian-cleanup.identity" and its draft
  // has ".next" added. A draft left by a crash is unlinked first, and a missing one is no error.
  const std::string next = marker + ".next";
  (void)install::darwinCalls().unlinkat(marker_dir_fd, next.c_str(), 0);
  auto written = install::writeDarwinFileAt(marker_dir_fd, next, text, 0600);
  if (!written) return base::Fail(written.error());
  // Reopened only to be flushed: the contents must be on disk before the rename gives them the
  // marker's name, or a crash could leave that name on an incomplete file.
  auto opened = install::openDarwinFileAt(marker_dir_fd, next);
  if (!opened) return base::Fail(opened.error());
  const int synced = install::darwinCalls().fsync(opened->fd);
  ::close(opened->fd);
  if (synced != 0) return base::Fail(base::PathError("fsync", next, errno));
  if (install::darwinCalls().renameat(marker_dir_fd, next.c_str(), marker_dir_fd, marker.c_str()) != 0) {
    return base::Fail(base::PathError("rename", next, errno));
  }
  // Makes the rename itself durable, since callers start creating or deleting as soon as this
  // returns.
  return dirsync::SyncRoot(marker_dir_fd);
}

// Nothing in it: a file of no bytes or a folder of no entries.
bool Empty(int dir_fd, const std::string& name, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_size == 0;
  // Whatever is not a regular file has to open as a folder. A failure to open or list it counts as
  // not empty, so in doubt the entry is kept.
  auto opened = install::openDarwinDirAt(dir_fd, name);
  if (!opened) return false;
  auto names = install::readDarwinDir(opened->fd);
  ::close(opened->fd);
  // The inode comparison ties the folder that was listed to the one the caller examined, in case
  // the name was switched in between.
  return names && names->empty() && opened->st.st_ino == st.st_ino;
}

// True when a marker names exactly the entry under the name, or, for an entry created after a
// pending marker and before its identity was recorded, when the entry is still empty and the
// Guardian's: it makes its side entries as itself and hands them over only once in place.
bool Marked(int marker_dir_fd, int dir_fd, const std::string& cleanup) {
  // A negative descriptor means the caller keeps no markers, so nothing can be recognised by
  // identity.
  if (marker_dir_fd < 0) return false;
  auto opened = install::openDarwinFileAt(marker_dir_fd, MarkerName(cleanup));
  if (!opened) return false;
  // Two 64-bit numbers and a space take at most 20 + 1 + 20 = 41 characters, so 63 bytes hold any
  // identity in full.
  char text[64] = {};
  const ssize_t n = ::read(opened->fd, text, sizeof text - 1);
  ::close(opened->fd);
  auto st = StatAt(dir_fd, cleanup);
  // The stat does not follow links, so a symbolic link under the name is refused here, as is any
  // other entry that is neither a folder nor a regular file.
  if (n <= 0 || !st || !(S_ISDIR(st->st_mode) || S_ISREG(st->st_mode))) return false;
  const std::string_view recorded(text, static_cast<std::size_t>(n));
  if (recorded == kPending) return ownedByGuardian(*st) && Empty(dir_fd, cleanup, *st);
  return IdentityText(*st) == recorded;
}

base::Status RemoveMarked(int dir_fd, const std::string& cleanup, int marker_dir_fd) {
  if (marker_dir_fd >= 0) {
    // The identity must be on disk before the first deletion, because a partly deleted tree no
    // longer has its fingerprint. If it cannot be recorded, nothing is removed.
    if (auto marked = markEntry(marker_dir_fd, dir_fd, cleanup); !marked) return marked;
  }
  if (auto removed = RemoveAndFlush(dir_fd, cleanup); !removed) return removed;
  // Dropped last, when the entry is gone. Failure is ignored: a leftover marker matches nothing
  // while the cleanup name is empty.
  dropMarker(marker_dir_fd, cleanup);
  return base::Ok();
}

}  // namespace

base::Status markPending(int marker_dir_fd, std::string_view name) {
  return WriteMarker(marker_dir_fd, std::string(name), kPending);
}

base::Status markEntry(int marker_dir_fd, int dir_fd, std::string_view name) {
  auto st = StatAt(dir_fd, std::string(name));
  if (!st) return base::Fail(st.error());
  return WriteMarker(marker_dir_fd, std::string(name), IdentityText(*st));
}

base::Result<bool> removeMarkedEntry(int dir_fd, std::string_view name, int marker_dir_fd) {
  // False covers a missing marker, a missing entry and a different identity alike, and the entry
  // is left untouched.
  if (!Marked(marker_dir_fd, dir_fd, std::string(name))) return false;
  if (auto removed = RemoveAndFlush(dir_fd, name); !removed) return base::Fail(removed.error());
  dropMarker(marker_dir_fd, name);
  return true;
}

void dropMarker(int marker_dir_fd, std::string_view name) {
  if (marker_dir_fd >= 0) (void)install::darwinCalls().unlinkat(marker_dir_fd, MarkerName(name).c_str(), 0);
}

install::sideEntryMarks updateSideEntryMarks(std::string staging) {
  // The path is captured by value because the callbacks outlive this call. Each one opens the
  // folder, runs its body and closes it again. A folder that is not private or cannot be opened
  // yields success, so the install carries on unmarked.
  const auto inMarkers = [staging](const std::function<base::Status(int)>& body) -> base::Status {
    if (!requirePrivateOwnedDirectory(staging)) return base::Ok();
    auto folder = install::openDarwinAbsoluteDir(staging);
    if (!folder) return base::Ok();
    base::Defer close([fd = folder->fd] { ::close(fd); });
    return body(folder->fd);
  };
  install::sideEntryMarks marks;
  marks.pending = [inMarkers](std::string_view name) {
    return inMarkers([&](int fd) { return markPending(fd, name); });
  };
  marks.owned = [inMarkers](int dir_fd, std::string_view name) {
    // Two folders are in play: `fd` holds the markers, while `dir_fd` holds the entry being
    // identified.
    return inMarkers([&](int fd) { return markEntry(fd, dir_fd, name); });
  };
  marks.released = [inMarkers](std::string_view name) {
    (void)inMarkers([&](int fd) {
      dropMarker(fd, name);
      return base::Status(base::Ok());
    });
  };
  return marks;
}

base::Status renameWithin(int dir_fd, std::string_view from, std::string_view to) {
  // The views need not end in a null byte, which the system call requires, hence the copies.
  const std::string a(from);
  const std::string b(to);
  if (install::darwinCalls().renameatx_np(dir_fd, a.c_str(), dir_fd, b.c_str()) != 0) {
    return base::Fail(base::PathError("rename", a, errno));
  }
  return base::Ok();
}

base::Result<bool> presentAt(int dir_fd, std::string_view name) {
  const std::string entry(name);
  struct stat st{};
  // Links are not followed, so a dangling symbolic link counts as present. Only ENOENT means
  // absent; a refusal such as EACCES is returned as an error.
  if (install::darwinCalls().fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("lstat", entry, errno));
}

base::Result<bool> optionalKnownFingerprintAt(int dir_fd, std::string_view name, const artifactFingerprint& expected) {
  auto found = optionalFingerprintAt(dir_fd, name);
  if (!found) return base::Fail(found.error());
  if (!found->exists) return false;
  // An invalid expected fingerprint matches nothing, so with one of those any entry present is
  // reported as substituted.
  if (expected.valid() && found->fingerprint == expected) return true;
  return base::Fail(updateError("update_artifact_substituted"));
}

base::Status requireKnownFingerprintAt(int dir_fd, std::string_view name, const artifactFingerprint& expected) {
  auto known = optionalKnownFingerprintAt(dir_fd, name, expected);
  if (!known) return base::Fail(known.error());
  if (!*known) return base::Fail(updateError("update_artifact_missing"));
  return base::Ok();
}

base::Status moveKnownAside(int dir_fd, std::string_view name, std::string_view discard,
                            const artifactFingerprint& expected) {
  // Checked up front so that an occupied discard name gets its own error instead of a plain rename
  // failure.
  auto taken = presentAt(dir_fd, discard);
  if (!taken) return base::Fail(taken.error());
  if (*taken) return base::Fail(updateError("update_recovery_residue_present"));
  if (auto moved = renameWithin(dir_fd, name, discard); !moved) return moved;
  // Fingerprinted after the move, not before: the result then describes the entry that was really
  // moved, even if the name was switched just before the rename. A mismatch or a failed reading
  // sends it back.
  auto fingerprint = fingerprintArtifactAt(dir_fd, discard);
  if (fingerprint && *fingerprint == expected) return base::Ok();
  (void)renameWithin(dir_fd, discard, name);
  return base::Fail(updateError("update_artifact_substituted"));
}

base::Status removeKnownAt(int dir_fd, std::string_view name, const artifactFingerprint& expected,
                           int marker_dir_fd) {
  const std::string cleanup = std::string(name) + std::string(kCleanupSuffix);
  // With nothing to compare against, nothing may be deleted. Success needs both lookups to work
  // and both names to be absent.
  if (!expected.valid()) {
    auto named = presentAt(dir_fd, name);
    auto cleaning = presentAt(dir_fd, cleanup);
    if (!named || !cleaning || *named || *cleaning) return base::Fail(updateError("update_cleanup_identity_missing"));
    return base::Ok();
  }
  // The marker is consulted before the fingerprint, because the remains of an interrupted removal
  // would otherwise be rejected as substituted.
  const bool resumed = Marked(marker_dir_fd, dir_fd, cleanup);
  auto cleaning = resumed ? base::Result<bool>(true) : optionalKnownFingerprintAt(dir_fd, cleanup, expected);
  if (!cleaning) return base::Fail(cleaning.error());
  auto named = optionalKnownFingerprintAt(dir_fd, name, expected);
  if (!named) return base::Fail(named.error());
  // Only one of the two names should be occupied, as the rename moves the entry from one to the
  // other. With both taken, neither is touched.
  if (*cleaning && *named) return base::Fail(updateError("update_cleanup_residue_present"));
  if (*cleaning) return RemoveMarked(dir_fd, cleanup, marker_dir_fd);
  if (!*named) return base::Ok();
  if (auto moved = renameWithin(dir_fd, name, cleanup); !moved) {
    // The entry vanished between the check and the rename, which is already the wanted outcome.
    if (base::IsErrno(moved.error(), ENOENT)) return base::Ok();
    return moved;
  }
  // Puts the rename on disk before any deletion, so a crash from here on finds the entry under the
  // cleanup name, where the next call looks for it.
  if (auto flushed = dirsync::SyncRoot(dir_fd); !flushed) return flushed;
  // The earlier match was made under the old name, so the entry is fingerprinted again where
  // nothing but this removal should reach it.
  auto fingerprint = fingerprintArtifactAt(dir_fd, cleanup);
  if (fingerprint && *fingerprint == expected) return RemoveMarked(dir_fd, cleanup, marker_dir_fd);
  (void)renameWithin(dir_fd, cleanup, name);
  return base::Fail(updateError("update_artifact_substituted"));
}

}  // namespace trelm::guardian
