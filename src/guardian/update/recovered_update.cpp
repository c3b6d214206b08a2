/*
 * Finishes or undoes an update after a crash, working from the recovery descriptor and what the
 * disk holds now. Restore points the runtime link back, checks the snapshot, then returns the
 * command and the bundle through the same restoreSide, each described by an artifactSide of names
 * and fingerprints. Commit clears the side names, then the snapshot, then the staging folder,
 * whose markers the clearing still needs. Fingerprints decide whether an entry is the old
 * artifact, the new one or neither, so a step cut short can be run again.
 */
#include "guardian/update/recovered_update.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/defer.h"
#include "dirsync/dirsync.h"
#include "guardian/update/guardian_owned.h"
#include "guardian/update/known_artifacts.h"
#include "guardian/update/runtime_version_mark.h"
#include "guardian/update/snapshot_copy.h"
#include "guardian/update/update_error.h"
#include "install/darwin_open.h"
#include "install/darwin_tree.h"
#include "install/install_transaction.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

std::string FolderOf(std::string_view path) { return std::filesystem::path(path).parent_path().string(); }
std::string NameOf(std::string_view path) { return std::filesystem::path(path).filename().string(); }
std::string Join(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

// An open folder, closed when it goes.
class folderHandle {
 public:
  static base::Result<folderHandle> Open(std::string_view path) {
    auto opened = install::openDarwinAbsoluteDir(path);
    if (!opened) return base::Fail(opened.error());
    return folderHandle(opened->fd);
  }
  folderHandle(folderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  folderHandle& operator=(folderHandle&&) = delete;
  ~folderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit folderHandle(int fd) : fd_(fd) {}
  int fd_;
};

// One artifact's names and fingerprints, for the command or the bundle.
struct artifactSide {
  std::string folder;
  std::string installed;
  std::string staged;
  std::string discard;
  // Tried in this order for a copy of the old artifact; a copy from the snapshot takes the first.
  std::array<std::string, 2> restores;
  std::string snapshot_name;
  // False when nothing was installed before the update; restoring then means leaving the name
  // empty.
  bool had = false;
  artifactFingerprint old_fingerprint;
  artifactFingerprint new_fingerprint;
  // Side names Commit removes, with the fingerprint each may hold, in order.
  std::array<std::pair<std::string, artifactFingerprint>, 4> sides;
  std::function<base::Status(int snapshot_fd, int folder_fd, const std::string& to, const createdHook& created)> copy;
};

// Derives the names from the descriptor alone, so a fresh process finds what an earlier one left:
// with CLIPath /usr/local/bin/trelm and id 20261217T110000-0.5.22 the folder is /usr/local/bin and
// the staged name .trelm-update-20261217T110000-0.5.22.
artifactSide CommandSide(const updateRecoveryDescriptor& d) {
  const std::string prefix = ".trelm-update-" + d.TransactionID;
  artifactSide side{.folder = FolderOf(d.CLIPath),
                    .installed = NameOf(d.CLIPath),
                    .staged = prefix,
                    .discard = prefix + ".discard-recovery",
                    .restores = {prefix + ".restore-recovery", prefix + ".restore"},
                    .snapshot_name = "trelm",
                    .had = d.HadCLI,
                    .old_fingerprint = d.OldCLI,
                    .new_fingerprint = d.NewCLI};
  side.sides = {{{prefix, d.NewCLI},
                 {prefix + ".restore", d.OldCLI},
                 {prefix + ".restore-recovery", d.OldCLI},
                 {prefix + ".discard-recovery", d.NewCLI}}};
  side.copy = [](int snapshot_fd, int folder_fd, const std::string& to, const createdHook& created) {
    return copyFileBetweenRoots(snapshot_fd, "trelm", folder_fd, to, created);
  };
  return side;
}

artifactSide BundleSide(const updateRecoveryDescriptor& d) {
  const std::string& id = d.TransactionID;
  artifactSide side{.folder = FolderOf(d.AppPath),
                    .installed = NameOf(d.AppPath),
                    .staged = ".Trelm.app.update-" + id,
                    .discard = ".Trelm.app.discard-" + id,
                    .restores = {".Trelm.app.restore-" + id, ".Trelm.app.previous-" + id},
                    .snapshot_name = "Trelm.app",
                    .had = d.HadApp,
                    .old_fingerprint = d.OldApp,
                    .new_fingerprint = d.NewApp};
  side.sides = {{{".Trelm.app.update-" + id, d.NewApp},
                 {".Trelm.app.previous-" + id, d.OldApp},
                 {".Trelm.app.restore-" + id, d.OldApp},
                 {".Trelm.app.discard-" + id, d.NewApp}}};
  side.copy = [uid = static_cast<uid_t>(d.AppUID), gid = static_cast<gid_t>(d.AppGID)](
                  int snapshot_fd, int folder_fd, const std::string& to, const createdHook& created) {
    return copyTreeBetweenRoots(snapshot_fd, "Trelm.app", folder_fd, to, uid, gid, created);
  };
  return side;
}

// Presence has to match in both directions: with HadApp false, a Trelm.app found in the snapshot
// is as invalid as a missing one with HadApp true. Restore runs this before it touches either
// installed name.
base::Status verifySnapshot(const updateRecoveryDescriptor& d) {
  const auto invalid = [] { return base::Fail(updateError("update_snapshot_invalid")); };
  if (!requirePrivateOwnedDirectory(d.SnapshotPath)) return invalid();
  auto snapshot = folderHandle::Open(d.SnapshotPath);
  if (!snapshot) return invalid();
  for (const auto& [name, had, old] : {std::tuple{"trelm", d.HadCLI, d.OldCLI}, std::tuple{"Trelm.app", d.HadApp, d.OldApp}}) {
    auto found = optionalFingerprintAt(snapshot->fd(), name);
    if (!found || found->exists != had || (had && found->fingerprint != old)) return invalid();
  }
  return base::Ok();
}

// The transaction's private staging folder, where the identities of entries the Guardian is
// writing or removing are recorded; none once it is gone.
base::Result<std::optional<folderHandle>> Markers(const updateRecoveryDescriptor& d) {
  if (!requirePrivateOwnedDirectory(d.StagingPath)) return std::optional<folderHandle>();
  auto opened = folderHandle::Open(d.StagingPath);
  if (!opened) return base::Fail(opened.error());
  return std::optional<folderHandle>(std::move(*opened));
}

int FdOf(const std::optional<folderHandle>& handle) { return handle ? handle->fd() : -1; }

// The old artifact back under the installed name: from a restore copy when one is known,
// else copied out of the snapshot, its identity recorded before any byte is written so that a
// copy cut short is recognised as the Guardian's own and made again.
base::Status PutOldBack(const updateRecoveryDescriptor& d, const artifactSide& side, int folder_fd, int marker_fd) {
  // Expects the installed name to be empty, which restoreSide has seen to. A restore entry with
  // the old fingerprint is renamed into place, which needs neither the snapshot nor a mark.
  for (const auto& restore : side.restores) {
    auto known = optionalKnownFingerprintAt(folder_fd, restore, side.old_fingerprint);
    if (!known) return base::Fail(known.error());
    if (!*known) continue;
    if (auto moved = renameWithin(folder_fd, restore, side.installed); !moved) return moved;
    return requireKnownFingerprintAt(folder_fd, side.installed, side.old_fingerprint);
  }
  auto snapshot = folderHandle::Open(d.SnapshotPath);
  if (!snapshot) return base::Fail(snapshot.error());
  // Runs once the copy has created its entry; without a staging folder it records nothing and lets
  // the copy go on.
  const createdHook mark = [&] {
    if (marker_fd < 0) return base::Status(base::Ok());
    return markEntry(marker_fd, folder_fd, side.restores[0]);
  };
  // The pending mark covers the gap between the entry's creation and the hook that records its
  // identity; a crash there would otherwise leave an entry with no record of whose it is.
  if (marker_fd >= 0) {
    if (auto pending = markPending(marker_fd, side.restores[0]); !pending) return pending;
  }
  if (auto copied = side.copy(snapshot->fd(), folder_fd, side.restores[0], mark); !copied) return copied;
  // The copy is finished under a side name first, so the installed name never shows part of an
  // artifact.
  if (auto moved = renameWithin(folder_fd, side.restores[0], side.installed); !moved) return moved;
  dropMarker(marker_fd, side.restores[0]);
  return requireKnownFingerprintAt(folder_fd, side.installed, side.old_fingerprint);
}

// What a copy or removal of the Guardian's own left under `name` when a crash cut it short,
// recognised by its marker, is removed; an artifact there that carries `expected` is kept.
base::Status ClearOwnRemains(int folder_fd, const std::string& name, const artifactFingerprint& expected,
                             int marker_fd) {
  auto found = optionalFingerprintAt(folder_fd, name);
  if (!found) return base::Fail(found.error());
  if (!found->exists || found->fingerprint == expected) return base::Ok();
  // Reached only by an entry that differs from expected. Success does not say whether something
  // was removed, so restoreSide fingerprints the installed name afresh afterwards.
  if (auto ours = removeMarkedEntry(folder_fd, name, marker_fd); !ours) return base::Fail(ours.error());
  return base::Ok();
}

// Sorts what is under the installed name into four cases: old is done, new is moved to the discard
// name, nothing goes straight on to putting the old one back, and a foreign fingerprint stops with
// update_artifact_substituted. The empty case is what a crash between moving the new artifact
// aside and putting the old one back leaves.
base::Status restoreSide(const updateRecoveryDescriptor& d, const artifactSide& side) {
  auto folder = folderHandle::Open(side.folder);
  if (!folder) return base::Fail(folder.error());
  auto markers = Markers(d);
  if (!markers) return base::Fail(markers.error());
  // A first install whose new artifact the rollback was removing: only the old state, none, is left.
  if (!side.had) {
    if (auto cleared = ClearOwnRemains(folder->fd(), side.installed, side.new_fingerprint, FdOf(*markers)); !cleared) {
      return cleared;
    }
  }
  auto found = optionalFingerprintAt(folder->fd(), side.installed);
  if (!found) return base::Fail(found.error());
  const bool is_new = found->exists && found->fingerprint == side.new_fingerprint;
  const bool is_old = found->exists && side.had && found->fingerprint == side.old_fingerprint;
  if (found->exists && !is_new && !is_old) return base::Fail(updateError("update_artifact_substituted"));
  // A repeated Restore ends here for a side already done; leftover side names wait for Commit.
  if (is_old) return base::Ok();
  for (const auto& restore : side.restores) {
    // A half-written copy has to go first, or the fingerprint check below would take it for an
    // unknown artifact.
    if (auto cleared = ClearOwnRemains(folder->fd(), restore, side.old_fingerprint, FdOf(*markers)); !cleared) {
      return cleared;
    }
  }
  if (auto cleared = ClearOwnRemains(folder->fd(), side.discard, side.new_fingerprint, FdOf(*markers)); !cleared) {
    return cleared;
  }
  // An unknown artifact under a restore name stops the restore before the installed one is
  // moved aside, so a restore that cannot finish never leaves the name empty.
  if (side.had) {
    for (const auto& restore : side.restores) {
      if (auto known = optionalKnownFingerprintAt(folder->fd(), restore, side.old_fingerprint); !known) {
        return base::Fail(known.error());
      }
    }
  }
  if (found->exists) {
    auto residue = optionalKnownFingerprintAt(folder->fd(), side.discard, side.new_fingerprint);
    if (!residue) return base::Fail(residue.error());
    // The new artifact under both names means the discard name is taken, so the move is refused
    // rather than made over it.
    if (*residue) return base::Fail(updateError("update_recovery_residue_present"));
    if (auto aside = moveKnownAside(folder->fd(), side.installed, side.discard, side.new_fingerprint); !aside) {
      return aside;
    }
  }
  // On a first install a new artifact moved aside stays under the discard name until Commit
  // removes it.
  if (!side.had) return base::Ok();
  return PutOldBack(d, side, folder->fd(), FdOf(*markers));
}

// The removal markers live in the transaction's private staging folder, which goes last; when
// it is already gone, so are the side entries, and no removal is left to resume.
base::Status CleanSide(const updateRecoveryDescriptor& d, const artifactSide& side) {
  auto folder = folderHandle::Open(side.folder);
  if (!folder) return base::Fail(folder.error());
  auto markers = Markers(d);
  if (!markers) return base::Fail(markers.error());
  for (const auto& [name, expected] : side.sides) {
    // Remains are cleared before the whole artifact is looked for, since a half-removed tree no
    // longer has the expected fingerprint.
    if (auto cleared = ClearOwnRemains(folder->fd(), name, expected, FdOf(*markers)); !cleared) return cleared;
    if (auto removed = removeKnownAt(folder->fd(), name, expected, FdOf(*markers)); !removed) return removed;
  }
  return base::Ok();
}

// Accepts 1 to 128 characters, the first a letter or digit. A slash is refused and so is a leading
// dot, so the id stays one folder name: 20261217T110000-0.5.22 passes, while .. and a/b do not.
bool TransactionID(std::string_view id) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Status recoveredMacOSUpdate::Activate() { return base::Fail(updateError("update_reactivation_forbidden")); }

// The barrier was bound before the crash and comes back with the descriptor, so a second binding
// is refused.
base::Status recoveredMacOSUpdate::BindBarrierContext(const BarrierContext&) {
  return base::Fail(updateError("update_recovery_metadata_failed"));
}

base::Status recoveredMacOSUpdate::Restore() {
  const auto& d = descriptor_;
  const auto failed = [] { return base::Fail(updateError("update_restore_failed")); };
  if (!d.RuntimeRoot.empty() && !d.FromRuntimeVersion.empty() &&
      !runtimedir::SwitchCurrent(d.RuntimeRoot, d.FromRuntimeVersion)) {
    return failed();
  }
  // The snapshot is checked before either side is moved, and the command goes before the bundle.
  // If the bundle fails, the command is already old, and the next Restore passes over it.
  if (!verifySnapshot(d) || !restoreSide(d, CommandSide(d)) || !restoreSide(d, BundleSide(d))) return failed();
  return base::Ok();
}

base::Status recoveredMacOSUpdate::Commit() {
  const auto& d = descriptor_;
  // The order matters: side entries need the markers in the staging folder, and that folder goes
  // last so a crash before it still leaves the descriptor to rebuild from. Once the snapshot is
  // gone, Restore fails at its check.
  if (!CleanSide(d, CommandSide(d)) || !CleanSide(d, BundleSide(d)) ||
      !removeRootOwnedTransactionDirectory(d.SnapshotPath, FolderOf(d.SnapshotPath), d.TransactionID) ||
      !removeRootOwnedTransactionDirectory(d.StagingPath, FolderOf(d.StagingPath), d.TransactionID)) {
    return base::Fail(updateError("update_cleanup_failed"));
  }
  // The mark is kept under the staging folder's parent and goes only after both folders. Unlike
  // the prepared update's Commit, this one prunes no runtime version.
  dropRuntimeVersionMark(FolderOf(d.StagingPath), d.TransactionID);
  return base::Ok();
}

std::string recoveredMacOSUpdate::CoreExecutable() const {
  if (descriptor_.RuntimeRoot.empty() || descriptor_.ToRuntimeVersion.empty()) return "";
  return Join(Join(descriptor_.RuntimeRoot, descriptor_.ToRuntimeVersion), "trelm");
}

std::string recoveredMacOSUpdate::PreviousCoreExecutable() const {
  if (descriptor_.RuntimeRoot.empty() || descriptor_.FromRuntimeVersion.empty()) return "";
  return Join(Join(descriptor_.RuntimeRoot, descriptor_.FromRuntimeVersion), "trelm");
}

runtimeTarget recoveredMacOSUpdate::runtimeCurrentTarget() const {
  if (descriptor_.RuntimeRoot.empty() || descriptor_.ToRuntimeVersion.empty()) return {};
  return {.root = descriptor_.RuntimeRoot, .version = descriptor_.ToRuntimeVersion, .set = true};
}

namespace {

bool installedAs(std::string_view path, bool present, const artifactFingerprint& fingerprint) {
  auto found = fingerprintOptionalArtifact(path);
  if (!found) return false;
  if (!present) return !found->exists;
  return found->exists && found->fingerprint == fingerprint;
}

}  // namespace

// Names a version only when link, command and bundle agree: with the link at 0.5.22 and the bundle
// still from 0.5.21 neither test passes and the result is empty. The new version needs both
// artifacts present, while the old one follows HadCLI and HadApp.
std::optional<std::string> recoveredMacOSUpdate::installedUpdateVersion() const {
  const updateRecoveryDescriptor& d = descriptor_;
  if (d.RuntimeRoot.empty()) return std::nullopt;
  std::error_code failed;
  const std::string linked = std::filesystem::read_symlink(runtimedir::CurrentLink(d.RuntimeRoot), failed).string();
  if (failed) return std::nullopt;
  if (linked == d.ToRuntimeVersion && installedAs(d.CLIPath, true, d.NewCLI) && installedAs(d.AppPath, true, d.NewApp)) {
    return d.ToVersion;
  }
  if (linked == d.FromRuntimeVersion && installedAs(d.CLIPath, d.HadCLI, d.OldCLI) &&
      installedAs(d.AppPath, d.HadApp, d.OldApp)) {
    return d.FromVersion;
  }
  return std::nullopt;
}

base::Status removeRootOwnedTransactionDirectory(std::string_view path, std::string_view parent, std::string_view id) {
  // Commit passes the path's own parent, so what this holds it to is that the last component
  // equals the id and that the id is well formed.
  if (NameOf(path) != id || FolderOf(path) != parent || !TransactionID(id)) {
    return base::Fail(updateError("update_cleanup_path_invalid"));
  }
  auto folder = folderHandle::Open(parent);
  if (!folder) return base::Fail(folder.error());
  // Gone in one step: a staging folder that lost its recovery descriptor but is still there
  // would leave the next start-up unable either to rebuild the update or to see it closed.
  if (auto removed = install::removeDarwinEntryAtOnce(folder->fd(), id, install::transactionFolderAsideName(id));
      !removed) {
    return removed;
  }
  // The parent is synced before success is reported, so that the removal lasts through a crash.
  return dirsync::SyncRoot(folder->fd());
}

}  // namespace trelm::guardian
