/*
 * Removes what updates left in the staging and snapshots folders, beside the command and the
 * bundle, and in the runtime root. Transaction IDs come from entry names in staging and snapshots,
 * and each ID is then swept through all the places in a fixed order. The marks and the note that
 * show what belongs to an update lie in staging, so they are used first and deleted last. Nothing
 * here looks for a journal: the caller must know that none is in use. The caller gets no result;
 * the log names the entries removed and kept.
 */
#include "guardian/update/unjournaled_sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>
#include <utility>
#include <string_view>

#include "base/defer.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "dirsync/dirsync.h"
#include "guardian/update/guardian_owned.h"
#include "guardian/update/known_artifacts.h"
#include "guardian/update/runtime_version_mark.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"
#include "install/install_transaction.h"

namespace trelm::guardian {
namespace {

// Mode 0700 passes; 0750 leaves 050 under the mask and does not.
bool Private(const struct stat& st) { return S_ISDIR(st.st_mode) && ownedByGuardian(st) && (st.st_mode & 077) == 0; }

// Holds -1 when the folder cannot be opened, which the sweep steps take as nothing to do there.
// Privacy is not checked here; the callers that need it check it themselves.
base::UniqueFd OpenAbsolute(const std::string& path) {
  auto opened = install::openDarwinAbsoluteDir(path);
  return base::UniqueFd(opened ? opened->fd : -1);
}

// The private folder of root's under the name; not opened for anything else.
base::UniqueFd OpenPrivateAt(int parent_fd, const std::string& name) {
  auto opened = install::openDarwinDirAt(parent_fd, name);
  if (!opened) return base::UniqueFd();
  // Owned before the check, so that a refused folder is closed as well.
  base::UniqueFd folder(opened->fd);
  if (!Private(opened->st)) return base::UniqueFd();
  return folder;
}

void Kept(std::string_view id, std::string_view folder, std::string_view name, std::string_view reason) {
  base::Log("guardian_update_sweep_kept transaction={} path={}/{} reason={}", id, folder, name, reason);
}

void Removed(std::string_view id, std::string_view folder, std::string_view name) {
  base::Log("guardian_update_sweep_removed transaction={} path={}/{}", id, folder, name);
}

// A failed lookup counts as present, so the caller goes on to try the entry and logs why it stays
// instead of passing over it.
bool Present(int dir_fd, const std::string& name) {
  auto present = presentAt(dir_fd, name);
  return !present || *present;
}

// Every transaction named by a folder, the remains of a folder's removal or a runtime note in
// the staging folder, or by a folder or such remains in the snapshots folder.
std::set<std::string> TransactionIDs(int staging_fd, int snapshots_fd) {
  // A set, so a transaction found in both folders, or by both its folder and its note, is swept
  // once.
  std::set<std::string> ids;
  for (int fd : {staging_fd, snapshots_fd}) {
    if (fd < 0) continue;
    auto names = install::readDarwinDir(fd);
    if (!names) continue;
    for (std::string_view name : *names) {
      // Notes exist only in staging: ".runtime-" and the ID becomes the bare ID, which then goes
      // through the same checks as a folder name. Names that match neither form are left alone.
      if (fd == staging_fd && name.starts_with(kRuntimeVersionMarkPrefix)) name.remove_prefix(kRuntimeVersionMarkPrefix.size());
      if (auto aside = install::transactionOfFolderAside(name)) {
        ids.emplace(std::move(*aside));
      } else if (install::validMacOSTransactionID(name)) {
        ids.emplace(name);
      }
    }
  }
  return ids;
}

void SweepSideEntries(const std::string& id, int marks_fd, int dir_fd, const std::string& folder,
                      const std::vector<std::string>& names) {
  if (dir_fd < 0) return;
  for (const auto& name : names) {
    if (!Present(dir_fd, name)) continue;
    // Without the folder of marks nothing shows that the entry is the update's own, so the result
    // is false and the entry is kept as unrecognised.
    auto removed = marks_fd >= 0 ? removeMarkedEntry(dir_fd, name, marks_fd) : base::Result<bool>(false);
    if (removed && *removed) {
      Removed(id, folder, name);
    } else {
      Kept(id, folder, name, removed ? "unrecognised" : removed.error().message());
    }
  }
}

// The version the update noted as its own, unless `current` names it.
void SweepRuntimeVersion(const std::string& id, int staging_fd, const std::string& root) {
  const auto version = markedRuntimeVersion(staging_fd, id);
  if (!version) return;
  auto opened = install::openDarwinAbsoluteDir(root);
  if (!opened) return;
  base::UniqueFd folder(opened->fd);
  // Others may read the runtime root but not write to it: 0755 passes, while 0775 leaves 020 under
  // the mask and is refused.
  if (!ownedByGuardian(opened->st) || (opened->st.st_mode & 022) != 0) {
    Kept(id, root, *version, "runtime root not the Guardian's");
    return;
  }
  char target[256] = {};
  // readlinkat adds no terminator, so only the returned length is used below. A missing link gives
  // -1, and then no version counts as current.
  const ssize_t n = ::readlinkat(folder.get(), "current", target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == *version) {
    Kept(id, root, *version, "current");
    return;
  }
  // For a note of v0.5.22 these are ".staging-v0.5.22" and then "v0.5.22". A failed removal ends
  // the step, so the second is not tried after the first fails.
  for (const std::string& name : {".staging-" + *version, *version}) {
    if (!Present(folder.get(), name)) continue;
    if (auto removed = install::removeDarwinEntryAt(folder.get(), name); !removed) {
      Kept(id, root, name, removed.error().message());
      return;
    }
    Removed(id, root, name);
  }
  (void)dirsync::SyncRoot(folder.get());
}

// A transaction folder, and what a removal of it cut short left aside, goes whole when it is
// a private folder of root's.
void SweepTransactionFolder(const std::string& id, int parent_fd, const std::string& parent) {
  if (parent_fd < 0) return;
  for (const std::string& name : {install::transactionFolderAsideName(id), id}) {
    if (!Present(parent_fd, name)) continue;
    if (OpenPrivateAt(parent_fd, name).get() < 0) {
      Kept(id, parent, name, "not a private folder of the Guardian's");
      // Unlike in the runtime root, a name that must stay does not stop the other one from being
      // tried.
      continue;
    }
    if (auto removed = install::removeDarwinEntryAt(parent_fd, name); !removed) {
      Kept(id, parent, name, removed.error().message());
      continue;
    }
    (void)dirsync::SyncRoot(parent_fd);
    Removed(id, parent, name);
  }
}

// Borrows the descriptors and references from sweepUnjournaledUpdates, which closes the folders,
// so it must not outlive that call. A descriptor of -1 means the folder could not be used.
struct sweepFolders {
  const Paths& paths;
  const unjournaledSweepFolders& outside;
  int staging = -1;
  int snapshots = -1;
  int command = -1;
  int bundle = -1;
};

// Side entries first and the staging folder, which holds their marks, last, so a sweep cut
// short is finished by the next one.
void SweepTransaction(const std::string& id, const sweepFolders& at) {
  {
    // The scope closes this folder before it is itself removed below. If it is missing or not
    // private, the side entries stay.
    const base::UniqueFd marks = OpenPrivateAt(at.staging, id);
    SweepSideEntries(id, marks.get(), at.command, at.outside.commandFolder, install::commandSideNames(id));
    SweepSideEntries(id, marks.get(), at.bundle, at.outside.bundleFolder, install::bundleSideNames(id));
  }
  // Reads the note, so it has to run before the unlink at the end. The note goes after the
  // folders: if the sweep stops before that, its name still leads the next one to this
  // transaction.
  SweepRuntimeVersion(id, at.staging, at.outside.runtimeRoot);
  SweepTransactionFolder(id, at.snapshots, at.paths.Snapshots);
  SweepTransactionFolder(id, at.staging, at.paths.Staging);
  (void)install::darwinCalls().unlinkat(at.staging, runtimeVersionMarkName(id).c_str(), 0);
}

base::UniqueFd OpenPrivateAbsolute(const std::string& path) {
  if (!requirePrivateOwnedDirectory(path)) return base::UniqueFd();
  return OpenAbsolute(path);
}

}  // namespace

void sweepUnjournaledUpdates(const Paths& paths, const unjournaledSweepFolders& folders) {
  const base::UniqueFd staging = OpenPrivateAbsolute(paths.Staging);
  // Staging holds both the marks and the notes, so nothing at all is swept without it. The other
  // folders are optional, and one that does not open only skips its own step.
  if (staging.get() < 0) return;
  const base::UniqueFd snapshots = OpenPrivateAbsolute(paths.Snapshots);
  const base::UniqueFd command = OpenAbsolute(folders.commandFolder);
  const base::UniqueFd bundle = OpenAbsolute(folders.bundleFolder);
  const sweepFolders at{.paths = paths,
                        .outside = folders,
                        .staging = staging.get(),
                        .snapshots = snapshots.get(),
                        .command = command.get(),
                        .bundle = bundle.get()};
  // The IDs are all gathered before the first removal, so deleting entries cannot disturb the
  // listing.
  for (const auto& id : TransactionIDs(staging.get(), snapshots.get())) SweepTransaction(id, at);
}

}  // namespace trelm::guardian
