#include "guardian/update/known_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"
#include "dirsync/dirsync.h"
#include "guardian/update/update_error.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kCleanupSuffix = ".guardian-cleanup";

base::Status RemoveAndFlush(int dir_fd, std::string_view name) {
  if (auto removed = install::removeDarwinEntryAt(dir_fd, name); !removed) return removed;
  return dirsync::SyncRoot(dir_fd);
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

base::Status removeKnownAt(int dir_fd, std::string_view name, const artifactFingerprint& expected) {
  const std::string cleanup = std::string(name) + std::string(kCleanupSuffix);
  if (!expected.valid()) {
    auto named = presentAt(dir_fd, name);
    auto cleaning = presentAt(dir_fd, cleanup);
    if (!named || !cleaning || *named || *cleaning) return base::Fail(updateError("update_cleanup_identity_missing"));
    return base::Ok();
  }
  auto cleaning = optionalKnownFingerprintAt(dir_fd, cleanup, expected);
  if (!cleaning) return base::Fail(cleaning.error());
  auto named = optionalKnownFingerprintAt(dir_fd, name, expected);
  if (!named) return base::Fail(named.error());
  if (*cleaning && *named) return base::Fail(updateError("update_cleanup_residue_present"));
  if (*cleaning) return RemoveAndFlush(dir_fd, cleanup);
  if (!*named) return base::Ok();
  if (auto moved = renameWithin(dir_fd, name, cleanup); !moved) {
    if (base::IsErrno(moved.error(), ENOENT)) return base::Ok();
    return moved;
  }
  if (auto flushed = dirsync::SyncRoot(dir_fd); !flushed) return flushed;
  auto fingerprint = fingerprintArtifactAt(dir_fd, cleanup);
  if (fingerprint && *fingerprint == expected) return RemoveAndFlush(dir_fd, cleanup);
  (void)renameWithin(dir_fd, cleanup, name);
  return base::Fail(updateError("update_artifact_substituted"));
}

}  // namespace trelm::guardian
