/*
 * Switches a prepared install into place, puts the old one back, and clears the side entries away.
 * Activate checks all it relies on, then renames the staged command and bundle onto their
 * destinations; Restore decides from the identity now found at each destination whether to leave
 * it, rebuild it from the snapshot, or refuse. Commit removes what is left under side names and
 * then the two transaction folders. The methods share the recorded identities and the at-name
 * flags, which must follow each rename at once, as clean-up acts on them. After a complete Commit
 * the descriptors are closed, and Activate and Restore refuse to run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/defer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "install/darwin_install.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"

namespace trelm::install {
namespace {

base::Error closedTransaction() { return base::Error("macOS install transaction is closed"); }

base::Status wrapped(base::Status status, std::string_view step) {
  if (status) return status;
  return base::Fail(base::Errorf("{}: {}", step, status.error()));
}

// Both names are relative to one descriptor, so the entry can't leave that folder. The command
// uses the plain form because it has to replace the old file; the bundle moves use the exclusive
// form because their target name is expected to be free.
base::Status renameEntry(int dir_fd, const std::string& from, const std::string& to, bool exclusive) {
  const auto& calls = darwinCalls();
  const int rc = exclusive ? calls.renameatx_np(dir_fd, from.c_str(), dir_fd, to.c_str())
                           : calls.renameat(dir_fd, from.c_str(), dir_fd, to.c_str());
  if (rc != 0) return base::Fail(base::PathError(exclusive ? "renameatx_np" : "renameat", from, errno));
  return base::Ok();
}

// A zero identity matches nothing. Before a restore has run, cliRestored and appRestored are
// unset, and without this test they could be compared as if they named a real entry.
bool holds(const darwinPresence& now, const darwinFileIdentity& identity) {
  return now.exists && !identity.zero() && now.identity.same(identity);
}

}  // namespace

// With no callback the mark counts as success. With one, its failure is passed on, and callers
// stop before they create the entry.
base::Status markPending(const sideEntryMarks& marks, const std::string& name) {
  return marks.pending ? marks.pending(name) : base::Status(base::Ok());
}

base::Status markOwned(const sideEntryMarks& marks, int dir_fd, const std::string& name) {
  return marks.owned ? marks.owned(dir_fd, name) : base::Status(base::Ok());
}

void markReleased(const sideEntryMarks& marks, const std::string& name) {
  if (marks.released) marks.released(name);
}

// Runs completely before the first rename, so a refusal here leaves both destinations as they
// were. The parent checks come first because the later ones look inside the held descriptors and
// would not notice that the path now leads to another folder.
base::Status darwinPreparedInstall::verifyBeforeActivation() {
  if (auto ok = wrapped(verifyPathIdentity(cliParent), "verify CLI parent before activation"); !ok) return ok;
  if (auto ok = wrapped(verifyPathIdentity(appParent), "verify app parent before activation"); !ok) return ok;
  if (auto ok = wrapped(requireDarwinIdentityAt(cliParent.fd, cliStageName, cliStage),
                        "verify staged CLI before activation");
      !ok) {
    return ok;
  }
  if (auto ok = wrapped(requireDarwinIdentityAt(appParent.fd, appStageName, appStage),
                        "verify staged app before activation");
      !ok) {
    return ok;
  }
  // If there was a command, it must still be the one that was snapshotted; hadCLI tells the check
  // which case applies. Otherwise a later restore would bring back something other than what was
  // replaced.
  if (auto ok = wrapped(requireDarwinOriginalState(cliParent.fd, cliName, hadCLI, cliOriginal),
                        "verify CLI destination before activation");
      !ok) {
    return ok;
  }
  if (auto ok = wrapped(requireDarwinOriginalState(appParent.fd, appName, hadApp, appOriginal),
                        "verify app destination before activation");
      !ok) {
    return ok;
  }
  return wrapped(requireDarwinEntryAbsent(appParent.fd, appPreviousName),
                 "verify previous app staging before activation");
}

// Does not undo its own work on failure. The flags record how far it got, and the caller is
// expected to follow with Restore.
base::Status darwinPreparedInstall::Activate() {
  if (closed) return base::Fail(closedTransaction());
  if (auto verified = verifyBeforeActivation(); !verified) return verified;

  // One replacing rename: the command is never missing.
  if (auto moved = wrapped(renameEntry(cliParent.fd, cliStageName, cliName, false), "activate updated CLI"); !moved) {
    return moved;
  }
  // Cleared before the check below: the staged file has left this name whatever the check finds,
  // and clean-up must not look for it there.
  cliStageAtName = false;
  if (auto ok = wrapped(requireDarwinIdentityAt(cliParent.fd, cliName, cliStage), "verify activated CLI"); !ok) return ok;
  // Set after the check, so Restore replaces or removes a command only if it was seen to be the
  // staged one.
  activatedCLI = true;

  if (hadApp) {
    if (auto moved = wrapped(renameEntry(appParent.fd, appName, appPreviousName, true), "stage existing app"); !moved) {
      return moved;
    }
    // Set before the identity is checked. If another folder was swapped in and moved instead,
    // clean-up still visits this name, sees the mismatch and refuses to delete it.
    appPreviousAtName = true;
    if (auto ok = wrapped(requireDarwinIdentityAt(appParent.fd, appPreviousName, appOriginal), "verify staged existing app");
        !ok) {
      return ok;
    }
  }
  // Between the previous rename and this one the bundle destination is empty. If this one fails,
  // Restore finds the name missing and rebuilds the bundle from the snapshot.
  if (auto moved = wrapped(renameEntry(appParent.fd, appStageName, appName, true), "activate updated app"); !moved) {
    return moved;
  }
  appStageAtName = false;
  if (auto ok = wrapped(requireDarwinIdentityAt(appParent.fd, appName, appStage), "verify activated app"); !ok) return ok;
  // Set before the ownership change, so that if the change fails Restore still recognises the new
  // bundle and can replace it.
  activatedApp = true;
  // Through the staged root's descriptor, now that the bundle is in place: the user who gets
  // it never owned anything under a side name.
  return wrapped(chownDarwinTreeFD(appStageFD, static_cast<uid_t>(options.AppUID), static_cast<gid_t>(options.AppGID)),
                 "set activated app ownership");
}

// The command goes first, and an error there leaves the bundle untouched. A repeated call after
// success finds the restored identities and changes neither destination. Descriptors stay open, so
// Commit is still needed afterwards.
base::Status darwinPreparedInstall::Restore() {
  if (closed) return base::Fail(closedTransaction());
  if (auto cli = restoreCLI(); !cli) return cli;
  return restoreApp();
}

base::Status darwinPreparedInstall::restoreCLI() {
  auto now = darwinIdentityAt(cliParent.fd, cliName);
  if (!now) return base::Fail(base::Errorf("inspect CLI before restore: {}", now.error()));
  const bool staged_in_place = activatedCLI && holds(*now, cliStage);
  if (hadCLI) {
    // Either activation didn't get to this file or an earlier Restore has already replaced it, so
    // nothing is left to do.
    if (holds(*now, cliOriginal) || holds(*now, cliRestored)) return base::Ok();
    if (staged_in_place) return restoreCLIFromSnapshot();
    // Also reached when the old command existed and the name is now empty: activation doesn't
    // produce that state, so it counts as outside interference.
    return base::Fail(base::Error("refuse to replace substituted CLI during restore"));
  }
  if (!now->exists) return base::Ok();
  if (!staged_in_place) return base::Fail(base::Error("refuse to remove substituted CLI during restore"));
  // Flag 0 removes a file but not a directory.
  if (darwinCalls().unlinkat(cliParent.fd, cliName.c_str(), 0) != 0) {
    return base::Fail(base::Errorf("remove newly installed CLI: {}", base::PathError("unlinkat", cliName, errno)));
  }
  activatedCLI = false;
  return base::Ok();
}

base::Status darwinPreparedInstall::restoreCLIFromSnapshot() {
  // Does nothing on a first attempt. After an attempt that failed between copy and rename, it
  // removes that copy so that the name is free again.
  if (auto cleared = wrapped(removeTrackedEntry(cliParent, cliRestoreName, cliRestored, cliRestoreAtName),
                             "clear CLI restore staging");
      !cleared) {
    return cleared;
  }
  auto snapshot = openDarwinFileAt(snapshotFD, "trelm");
  if (!snapshot) return base::Fail(base::Errorf("open CLI snapshot: {}", snapshot.error()));
  base::Defer close_snapshot([fd = snapshot->fd] { ::close(fd); });
  // The snapshot is opened by name, so it is compared with the file copied during preparation
  // before its bytes go back into the command's place.
  if (!darwinIdentity(snapshot->st).same(cliSnapshot)) return base::Fail(base::Error("CLI snapshot identity changed"));
  if (auto told = wrapped(markPending(options.marks, cliRestoreName), "mark CLI restore"); !told) return told;
  auto copy = copyDarwinFileFDAt(snapshot->fd, cliParent.fd, cliRestoreName, snapshot->st.st_mode & 07777,
                                 [&] { return markOwned(options.marks, cliParent.fd, cliRestoreName); });
  if (!copy) return base::Fail(base::Errorf("stage CLI restore: {}", copy.error()));
  // The copy is a new file with its own identity, so the restored command can't match cliOriginal.
  // Recording it before the rename also lets clean-up remove the copy if the rename fails.
  cliRestored = *copy;
  cliRestoreAtName = true;
  if (auto moved = wrapped(renameEntry(cliParent.fd, cliRestoreName, cliName, false), "restore CLI"); !moved) {
    return moved;
  }
  cliRestoreAtName = false;
  // The rename has emptied the side name, so the mark on it no longer describes anything.
  markReleased(options.marks, cliRestoreName);
  if (auto ok = wrapped(requireDarwinIdentityAt(cliParent.fd, cliName, cliRestored), "verify restored CLI"); !ok) {
    return ok;
  }
  activatedCLI = false;
  return base::Ok();
}

// Cases in order: an old or already restored bundle needs just the side entries cleared; the new
// bundle or an empty name leads to the snapshot; anything else is refused. Without an old bundle,
// the new one is removed and an empty name is fine.
base::Status darwinPreparedInstall::restoreApp() {
  auto now = darwinIdentityAt(appParent.fd, appName);
  if (!now) return base::Fail(base::Errorf("inspect app before restore: {}", now.error()));
  const bool staged_in_place = activatedApp && holds(*now, appStage);
  if (hadApp) {
    if (holds(*now, appOriginal) || holds(*now, appRestored)) return cleanupAppPaths();
    // Missing: activation stopped with the old bundle under the previous name.
    if (staged_in_place || !now->exists) return restoreAppFromSnapshot(now->exists);
    return base::Fail(base::Error("refuse to replace substituted app during restore"));
  }
  if (now->exists && !staged_in_place) return base::Fail(base::Error("refuse to remove substituted app during restore"));
  if (now->exists) {
    // Deleting a tree takes many calls. The mark is set on the destination name first, so a bundle
    // left half deleted by a crash can be recognised.
    if (auto told = wrapped(markOwned(options.marks, appParent.fd, appName), "mark newly installed app"); !told) {
      return told;
    }
    if (auto removed = wrapped(removeDarwinEntryAt(appParent.fd, appName), "remove newly installed app"); !removed) {
      return removed;
    }
    markReleased(options.marks, appName);
  }
  activatedApp = false;
  return cleanupAppPaths();
}

// With a bundle present, two renames follow the copy: the destination to the discard name, then
// the restore copy to the destination. Without one, only the second is needed. The slow copy is
// finished before either, so the destination stays empty only for the moment between them.
base::Status darwinPreparedInstall::restoreAppFromSnapshot(bool present) {
  if (auto cleared = wrapped(removeTrackedEntry(appParent, appRestoreName, appRestore, appRestoreAtName),
                             "clear app restore staging");
      !cleared) {
    return cleared;
  }
  auto snapshot = openDarwinDirAt(snapshotFD, "Trelm.app");
  if (!snapshot) return base::Fail(base::Errorf("open app snapshot: {}", snapshot.error()));
  base::Defer close_snapshot([fd = snapshot->fd] { ::close(fd); });
  // Same guard as for the command: the folder found under the snapshot name must be the one made
  // during preparation.
  if (!darwinIdentity(snapshot->st).same(appSnapshot)) return base::Fail(base::Error("app snapshot identity changed"));
  if (auto told = wrapped(markPending(options.marks, appRestoreName), "mark app restore"); !told) return told;
  auto copy = copyDarwinTreeAt(snapshot->fd, appParent.fd, appRestoreName,
                               [&] { return markOwned(options.marks, appParent.fd, appRestoreName); });
  if (!copy) return base::Fail(base::Errorf("stage app restore: {}", copy.error()));
  base::Defer close_copy([fd = copy->fd] { ::close(fd); });
  appRestore = copy->identity;
  appRestoreAtName = true;
  if (present) {
    if (auto empty = wrapped(requireDarwinEntryAbsent(appParent.fd, appDiscardName), "app discard staging is not empty");
        !empty) {
      return empty;
    }
    if (auto moved = wrapped(renameEntry(appParent.fd, appName, appDiscardName, true), "stage replaced app for removal");
        !moved) {
      return moved;
    }
    // What was checked to be the new bundle a moment ago; should anything else have been
    // swapped in between, the clean-up refuses to remove it.
    appDiscard = appStage;
    appDiscardAtName = true;
    if (auto ok = wrapped(requireDarwinIdentityAt(appParent.fd, appDiscardName, appDiscard), "stage replaced app for removal");
        !ok) {
      return ok;
    }
  }
  if (auto moved = wrapped(renameEntry(appParent.fd, appRestoreName, appName, true), "restore app"); !moved) return moved;
  appRestoreAtName = false;
  markReleased(options.marks, appRestoreName);
  if (auto ok = wrapped(requireDarwinIdentityAt(appParent.fd, appName, appRestore), "verify restored app"); !ok) return ok;
  // Works through the copy's descriptor, so the ownership change reaches the tree that was copied
  // even if the destination name is changed after the check above.
  if (auto owned = wrapped(chownDarwinTreeFD(copy->fd, static_cast<uid_t>(options.AppUID),
                                             static_cast<gid_t>(options.AppGID)),
                           "restore app ownership");
      !owned) {
    return owned;
  }
  appRestored = appRestore;
  activatedApp = false;
  return cleanupAppPaths();
}

// Stops at the first refusal, leaving the later entries in place with their flags still set, so
// another call can pick them up. Each name is paired with the identity it should hold: the
// previous name with the old bundle, the discard name with the new one.
base::Status darwinPreparedInstall::cleanupAppPaths() {
  if (auto ok = removeTrackedEntryDurably(appParent, appStageName, appStage, appStageAtName); !ok) return ok;
  if (auto ok = removeTrackedEntryDurably(appParent, appPreviousName, appOriginal, appPreviousAtName); !ok) return ok;
  if (auto ok = removeTrackedEntryDurably(appParent, appRestoreName, appRestore, appRestoreAtName); !ok) return ok;
  return removeTrackedEntryDurably(appParent, appDiscardName, appDiscard, appDiscardAtName);
}

// at_name is read and written: false means there is nothing to do, and it becomes false once the
// entry is gone. On an error it stays true, so that a later call tries again.
base::Status darwinPreparedInstall::removeTrackedEntry(const darwinRetainedDir& parent, const std::string& name,
                                                       const darwinFileIdentity& identity, bool& at_name) {
  if (!at_name) return base::Ok();
  if (!identity.zero()) {
    auto now = darwinIdentityAt(parent.fd, name);
    if (!now) return base::Fail(now.error());
    // Gone already: nothing of ours is left to remove, and nothing else is under the name.
    if (!now->exists) {
      at_name = false;
      return base::Ok();
    }
    if (!now->identity.same(identity)) {
      return base::Fail(base::Errorf("refuse to remove substituted transaction path {}: {}",
                                     base::Quote(base::CutForMessage(name, 4096)),
                                     base::Error("entry identity changed")));
    }
  }
  // The side names beside the command and the bundle; the snapshot and staging folders go whole.
  const bool side = &parent == &cliParent || &parent == &appParent;
  // Compares addresses, not contents, so callers have to pass the member objects themselves. A
  // copy of cliParent would be treated as the parent of a transaction folder.
  if (side) {
    // Comes before the removal, so an entry left partly deleted by a crash is already marked as
    // owned.
    if (auto told = markOwned(options.marks, parent.fd, name); !told) return told;
  }
  // A transaction folder is gone in one step, so that a crash never leaves one that lost
  // part of what it held (the update's recovery descriptor lies in the staging folder).
  auto removed = side ? removeDarwinEntryAt(parent.fd, name)
                      : removeDarwinEntryAtOnce(parent.fd, name, transactionFolderAsideName(name));
  if (!removed) return removed;
  if (side) markReleased(options.marks, name);
  at_name = false;
  return base::Ok();
}

base::Status darwinPreparedInstall::removeTrackedEntryDurably(const darwinRetainedDir& parent, const std::string& name,
                                                              const darwinFileIdentity& identity, bool& at_name) {
  if (auto removed = removeTrackedEntry(parent, name, identity, at_name); !removed) return removed;
  // A negative descriptor means Prepare stopped before opening this folder, so there is nothing to
  // flush.
  if (parent.fd < 0) return base::Ok();
  // Flushes the directory even if nothing was removed in this call. When an earlier attempt
  // removed the entry but failed here, the flag is already false, and a repeat still gets the
  // flush done.
  if (darwinCalls().fsync(parent.fd) != 0) return base::Fail(base::PathError("fsync", parent.path, errno));
  return base::Ok();
}

// The order matters: side entries go first, then the snapshot, and the staging folder last. If a
// side entry is refused, the snapshot is still there for a Restore. Descriptors are closed only
// after everything succeeded, so a failed run can be repeated, while a run after success returns
// at once.
base::Status darwinPreparedInstall::cleanup() {
  if (closed) return base::Ok();
  if (auto ok = removeTrackedEntryDurably(cliParent, cliStageName, cliStage, cliStageAtName); !ok) return ok;
  if (auto ok = removeTrackedEntryDurably(cliParent, cliRestoreName, cliRestored, cliRestoreAtName); !ok) return ok;
  if (auto ok = cleanupAppPaths(); !ok) return ok;
  if (auto ok = removeTrackedEntryDurably(snapshotParent, transactionName, snapshotDir, snapshotAtName); !ok) return ok;
  if (auto ok = removeTrackedEntryDurably(stagingParent, transactionName, stagingDir, stagingAtName); !ok) return ok;
  closeFDs();
  return base::Ok();
}

// Leaves the destinations as they stand, whether activated or restored, and gives up the means to
// go back: a later Restore reports a closed transaction.
base::Status darwinPreparedInstall::Commit() { return cleanup(); }

}  // namespace trelm::install
