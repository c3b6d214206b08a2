#include "guardian/update/known_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"
#include "dirsync/dirsync.h"
#include "guardian/update/update_error.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_open.h"
#include "install/darwin_tree.h"
#include "install/darwin_write.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kCleanupSuffix = ".guardian-cleanup";

base::Status RemoveAndFlush(int dir_fd, std::string_view name) {
  if (auto removed = install::removeDarwinEntryAt(dir_fd, name); !removed) return removed;
  return dirsync::SyncRoot(dir_fd);
}

// The marker of a removal: the device and inode of the entry under the cleanup name. The top
// of a tree keeps its inode until the removal's very last step, so remains with that identity
// are what the Guardian verified and began to remove.
std::string MarkerName(std::string_view cleanup) { return std::string(cleanup) + ".removing"; }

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

base::Status WriteMarker(int marker_dir_fd, const std::string& cleanup, const struct stat& st) {
  const std::string marker = MarkerName(cleanup);
  (void)install::darwinCalls().unlinkat(marker_dir_fd, marker.c_str(), 0);
  auto written = install::writeDarwinFileAt(marker_dir_fd, marker, IdentityText(st), 0600);
  if (!written) return base::Fail(written.error());
  auto opened = install::openDarwinFileAt(marker_dir_fd, marker);
  if (!opened) return base::Fail(opened.error());
  const int synced = install::darwinCalls().fsync(opened->fd);
  ::close(opened->fd);
  if (synced != 0) return base::Fail(base::PathError("fsync", marker, errno));
  return dirsync::SyncRoot(marker_dir_fd);
}

// True when a marker names exactly the entry under the cleanup name.
bool Marked(int marker_dir_fd, int dir_fd, const std::string& cleanup) {
  if (marker_dir_fd < 0) return false;
  auto opened = install::openDarwinFileAt(marker_dir_fd, MarkerName(cleanup));
  if (!opened) return false;
  char text[64] = {};
  const ssize_t n = ::read(opened->fd, text, sizeof text - 1);
  ::close(opened->fd);
  auto st = StatAt(dir_fd, cleanup);
  return n > 0 && st && (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode)) && IdentityText(*st) == std::string(text, n);
}

base::Status RemoveMarked(int dir_fd, const std::string& cleanup, int marker_dir_fd) {
  if (marker_dir_fd >= 0) {
    auto st = StatAt(dir_fd, cleanup);
    if (!st) return base::Fail(st.error());
    if (auto marked = WriteMarker(marker_dir_fd, cleanup, *st); !marked) return marked;
  }
  if (auto removed = RemoveAndFlush(dir_fd, cleanup); !removed) return removed;
  if (marker_dir_fd >= 0) (void)install::darwinCalls().unlinkat(marker_dir_fd, MarkerName(cleanup).c_str(), 0);
  return base::Ok();
}

}  // namespace

base::Status renameWithin(int dir_fd, std::string_view from, std::string_view to) {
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
  if (install::darwinCalls().fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("lstat", entry, errno));
}

base::Result<bool> optionalKnownFingerprintAt(int dir_fd, std::string_view name, const artifactFingerprint& expected) {
  auto found = optionalFingerprintAt(dir_fd, name);
  if (!found) return base::Fail(found.error());
  if (!found->exists) return false;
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
  auto taken = presentAt(dir_fd, discard);
  if (!taken) return base::Fail(taken.error());
  if (*taken) return base::Fail(updateError("update_recovery_residue_present"));
  if (auto moved = renameWithin(dir_fd, name, discard); !moved) return moved;
  auto fingerprint = fingerprintArtifactAt(dir_fd, discard);
  if (fingerprint && *fingerprint == expected) return base::Ok();
  (void)renameWithin(dir_fd, discard, name);
  return base::Fail(updateError("update_artifact_substituted"));
}

base::Status removeKnownAt(int dir_fd, std::string_view name, const artifactFingerprint& expected,
                           int marker_dir_fd) {
  const std::string cleanup = std::string(name) + std::string(kCleanupSuffix);
  if (!expected.valid()) {
    auto named = presentAt(dir_fd, name);
    auto cleaning = presentAt(dir_fd, cleanup);
    if (!named || !cleaning || *named || *cleaning) return base::Fail(updateError("update_cleanup_identity_missing"));
    return base::Ok();
  }
  const bool resumed = Marked(marker_dir_fd, dir_fd, cleanup);
  auto cleaning = resumed ? base::Result<bool>(true) : optionalKnownFingerprintAt(dir_fd, cleanup, expected);
  if (!cleaning) return base::Fail(cleaning.error());
  auto named = optionalKnownFingerprintAt(dir_fd, name, expected);
  if (!named) return base::Fail(named.error());
  if (*cleaning && *named) return base::Fail(updateError("update_cleanup_residue_present"));
  if (*cleaning) return RemoveMarked(dir_fd, cleanup, marker_dir_fd);
  if (!*named) return base::Ok();
  if (auto moved = renameWithin(dir_fd, name, cleanup); !moved) {
    if (base::IsErrno(moved.error(), ENOENT)) return base::Ok();
    return moved;
  }
  if (auto flushed = dirsync::SyncRoot(dir_fd); !flushed) return flushed;
  auto fingerprint = fingerprintArtifactAt(dir_fd, cleanup);
  if (fingerprint && *fingerprint == expected) return RemoveMarked(dir_fd, cleanup, marker_dir_fd);
  (void)renameWithin(dir_fd, cleanup, name);
  return base::Fail(updateError("update_artifact_substituted"));
}

}  // namespace trelm::guardian
