/*
 * Builds everything an install needs before the live command and bundle are touched. Prepare
 * derives the side names from the transaction ID, opens the four parent folders, checks that no
 * side name is taken, copies the existing install into the snapshot folder, then writes the new
 * command and bundle under side names next to their destinations. Each step records the identity
 * of what it made and sets the matching at-name flag, and the later activation, restore and
 * clean-up rely on these. newDarwinPreparedInstall ties this together and, when Prepare fails,
 * runs Commit to take the recorded entries away again.
 */
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/defer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "install/darwin_install.h"
#include "install/darwin_tree.h"
#include "install/darwin_write.h"
#include "install/install_paths.h"
#include "install/macos_package.h"

namespace trelm::install {
namespace {

std::string quotedSideName(std::string_view name) { return base::Quote(base::CutForMessage(name, 4096)); }

// ENOENT alone counts as missing. Callers treat other errors as failures, so an entry that can't
// be opened isn't mistaken for an absent one.
bool missingEntry(const base::Error& err) { return base::IsErrno(err, ENOENT); }

// Opens the folder that holds the path, not the path itself, since the entry may not exist yet.
// The step goes in front of the error.
base::Result<darwinRetainedDir> openParent(std::string_view path, std::string_view step) {
  auto dir = openDarwinRetainedDir(pathDir(path));
  if (!dir) return base::Fail(base::Errorf("{}: {}", step, dir.error()));
  return dir;
}

// One folder level of a bundle path: the existing folder, or a new one.
base::Result<int> openOrCreateDir(int parent_fd, const std::string& name) {
  // The caller owns the returned descriptor in both cases. A name that exists but can't be opened
  // as a folder is an error; creation is tried just for a missing one.
  auto opened = openDarwinDirAt(parent_fd, name);
  if (opened) return opened->fd;
  if (!missingEntry(opened.error())) return base::Fail(opened.error());
  auto created = createDarwinDirAt(parent_fd, name, 0755);
  if (!created) return base::Fail(created.error());
  return created->fd;
}

// Writes one bundle file below the staged root, creating its folders; every folder descriptor
// opened on the way is closed again before the next file.
base::Status writeStagedFile(int root_fd, const std::string& key, const std::string& data) {
  // For a key "Contents/MacOS/tool" there are three parts: the loop opens or creates "Contents"
  // and then "MacOS" inside it, and "tool" is written into the last. A key without a slash skips
  // the loop and lands directly in the root.
  const auto parts = base::Split(key, "/");
  std::vector<int> opened;
  base::Defer close_all([&] {
    for (int fd : opened) ::close(fd);
  });
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = openOrCreateDir(at, std::string(parts[i]));
    if (!next) return base::Fail(base::Errorf("create app path {}: {}", quotedSideName(key), next.error()));
    // root_fd is left out of this list because it belongs to the caller, who needs it for the next
    // file.
    opened.push_back(*next);
    at = *next;
  }
  auto written = writeDarwinFileAt(at, parts.back(), data, MacOSAppFileMode(key));
  if (!written) return base::Fail(base::Errorf("write app file {}: {}", quotedSideName(key), written.error()));
  return base::Ok();
}

}  // namespace

darwinPreparedInstall::darwinPreparedInstall(InstallOptions options) : options(std::move(options)) {}

darwinPreparedInstall::~darwinPreparedInstall() { closeFDs(); }

// To be called once, before any other step. Fields are filled as soon as each entry exists, so a
// failure halfway leaves enough recorded for Commit to remove what was made.
base::Status darwinPreparedInstall::Prepare(const MacOSPayload& payload) {
  if (auto valid = validateMacOSPayload(payload); !valid) return valid;
  transactionName = pathBase(options.SnapshotDir);
  // Both folders must end in the same valid ID, because that one name is used below for the
  // snapshot folder, the staging folder and the side names.
  if (transactionName == "." || transactionName != pathBase(options.StagingDir) ||
      !validMacOSTransactionID(transactionName)) {
    return base::Fail(base::Error("invalid Darwin install transaction paths"));
  }
  cliName = pathBase(options.CLIDestination);
  appName = pathBase(options.AppDestination);
  if (cliName == "." || appName == "." || cliName == "/" || appName == "/") {
    return base::Fail(base::Error("invalid Darwin install destination"));
  }
  // With ID T the command's side names are ".trelm-update-T" and ".trelm-update-T.restore". They
  // sit in the destination's own folder, so switching is a rename within one directory.
  cliStageName = ".trelm-update-" + transactionName;
  cliRestoreName = cliStageName + ".restore";
  appStageName = ".Trelm.app.update-" + transactionName;
  appPreviousName = ".Trelm.app.previous-" + transactionName;
  appRestoreName = ".Trelm.app.restore-" + transactionName;
  appDiscardName = ".Trelm.app.discard-" + transactionName;

  const std::pair<darwinRetainedDir*, std::pair<std::string, const char*>> parents[] = {
      {&cliParent, {options.CLIDestination, "open CLI parent"}},
      {&appParent, {cleanPath(options.AppDestination), "open app parent"}},
      {&snapshotParent, {options.SnapshotDir, "open snapshot parent"}},
      {&stagingParent, {options.StagingDir, "open staging parent"}},
  };
  for (const auto& [dir, what] : parents) {
    auto opened = openParent(what.first, what.second);
    if (!opened) return base::Fail(opened.error());
    *dir = std::move(*opened);
  }
  // Must come before the first creation: once it has passed, an entry found under a side name can
  // be told from leftovers of an earlier transaction with the same ID.
  if (auto fresh = requireFreshTransaction(); !fresh) return fresh;

  auto snapshot = createDarwinDirAt(snapshotParent.fd, transactionName, 0700);
  if (!snapshot) return base::Fail(base::Errorf("create install snapshot: {}", snapshot.error()));
  snapshotFD = snapshot->fd;
  snapshotDir = snapshot->identity;
  // Set right after creation, so that a failure in a later step still gets the folder removed by
  // Commit.
  snapshotAtName = true;
  auto staging = createDarwinDirAt(stagingParent.fd, transactionName, 0700);
  if (!staging) return base::Fail(base::Errorf("create install staging: {}", staging.error()));
  stagingFD = staging->fd;
  stagingDir = staging->identity;
  stagingAtName = true;

  // The old install is copied before anything new is staged, so a failed snapshot ends the
  // transaction with both destinations untouched.
  if (auto snapshotted = snapshotExistingInstall(); !snapshotted) return snapshotted;
  // Marked before and right after each side entry is made, so a crash anywhere leaves it
  // recognisable as this transaction's own.
  if (auto told = markPending(options.marks, cliStageName); !told) return told;
  // The callback passed here reports the entry as owned; its failure comes back as a staging
  // error.
  auto cli = writeDarwinFileAt(cliParent.fd, cliStageName, payload.CLI, 0755,
                               [&] { return markOwned(options.marks, cliParent.fd, cliStageName); });
  if (!cli) return base::Fail(base::Errorf("stage updated CLI: {}", cli.error()));
  cliStage = *cli;
  cliStageAtName = true;
  return stageDarwinAppAt(payload);
}

base::Status darwinPreparedInstall::requireFreshTransaction() {
  const std::pair<const darwinRetainedDir*, const std::string*> names[] = {
      {&snapshotParent, &transactionName}, {&stagingParent, &transactionName}, {&cliParent, &cliStageName},
      {&cliParent, &cliRestoreName},       {&appParent, &appStageName},        {&appParent, &appPreviousName},
      {&appParent, &appRestoreName},       {&appParent, &appDiscardName},
  };
  // Covers the names used later as well, such as the restore and discard names, so a clash shows
  // up now and not in the middle of a restore.
  for (const auto& [parent, name] : names) {
    if (auto absent = requireDarwinEntryAbsent(parent->fd, *name); !absent) {
      return base::Fail(base::Errorf("macOS install transaction path already exists {}: {}",
                                     quotedSideName(pathJoin(parent->path, *name)), absent.error()));
    }
  }
  return base::Ok();
}

base::Status darwinPreparedInstall::snapshotExistingInstall() {
  auto cli = openDarwinFileAt(cliParent.fd, cliName);
  // A missing command is a valid start: hadCLI stays false, and a restore then means removing the
  // new command instead of bringing one back.
  if (!cli && !missingEntry(cli.error())) return base::Fail(base::Errorf("inspect existing CLI: {}", cli.error()));
  if (cli) {
    base::Defer close_cli([fd = cli->fd] { ::close(fd); });
    hadCLI = true;
    // Taken from the opened file, the same one the copy reads from, so identity and snapshot
    // describe one file even if the name is changed meanwhile.
    cliOriginal = darwinIdentity(cli->st);
    // The mask keeps the permission bits and drops the file type: a regular file with st_mode
    // 0100755 is copied with mode 0755.
    auto copied = copyDarwinFileFDAt(cli->fd, snapshotFD, "trelm", cli->st.st_mode & 07777);
    if (!copied) return base::Fail(base::Errorf("snapshot CLI: {}", copied.error()));
    cliSnapshot = *copied;
  }
  auto app = openDarwinDirAt(appParent.fd, appName);
  if (!app && !missingEntry(app.error())) return base::Fail(base::Errorf("inspect existing app: {}", app.error()));
  if (app) {
    base::Defer close_app([fd = app->fd] { ::close(fd); });
    hadApp = true;
    appOriginal = darwinIdentity(app->st);
    auto copied = copyDarwinTreeAt(app->fd, snapshotFD, "Trelm.app");
    if (!copied) return base::Fail(base::Errorf("snapshot app: {}", copied.error()));
    ::close(copied->fd);
    // The descriptor is not kept. A restore opens the snapshot again by name and compares it with
    // this identity.
    appSnapshot = copied->identity;
  }
  return base::Ok();
}

// Until appStageAtName is set at the end, Commit doesn't know about this entry, so each failure
// after the folder is created has to close and remove it here.
base::Status darwinPreparedInstall::stageDarwinAppAt(const MacOSPayload& payload) {
  if (auto told = markPending(options.marks, appStageName); !told) return told;
  auto root = createDarwinDirAt(appParent.fd, appStageName, 0755);
  if (!root) return base::Fail(base::Errorf("create app staging directory: {}", root.error()));
  if (auto told = markOwned(options.marks, appParent.fd, appStageName); !told) {
    ::close(root->fd);
    (void)removeDarwinEntryAt(appParent.fd, appStageName);
    return told;
  }
  // Sorted by the map already.
  for (const auto& [key, data] : payload.Menu) {
    if (auto written = writeStagedFile(root->fd, key, data); !written) {
      ::close(root->fd);
      (void)removeDarwinEntryAt(appParent.fd, appStageName);
      return written;
    }
  }
  // Stays open beyond this method: Activate changes the owner of the bundle through this
  // descriptor once the bundle is in place.
  appStageFD = root->fd;
  appStage = root->identity;
  appStageAtName = true;
  return base::Ok();
}

// Run by the destructor and by a completed clean-up. The closed flag makes the second run a no-op,
// which matters because the numbers may by then belong to other files.
void darwinPreparedInstall::closeFDs() {
  if (closed) return;
  std::set<int> distinct;
  for (int fd : {appStageFD, snapshotFD, stagingFD, cliParent.fd, appParent.fd, snapshotParent.fd, stagingParent.fd}) {
    if (fd >= 0) distinct.insert(fd);
  }
  for (int fd : distinct) ::close(fd);
  closed = true;
}

base::Result<std::unique_ptr<darwinPreparedInstall>> newDarwinPreparedInstall(const InstallOptions& options,
                                                                               const MacOSPayload& payload) {
  auto prepared = std::make_unique<darwinPreparedInstall>(options);
  // Commit doesn't touch the destinations, so it can serve as the undo here. Its own result is
  // dropped in favour of the error that stopped Prepare.
  if (auto done = prepared->Prepare(payload); !done) {
    (void)prepared->Commit();
    return base::Fail(done.error());
  }
  return prepared;
}

}  // namespace trelm::install
