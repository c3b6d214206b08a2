/*
 * Replaces an installed command and app bundle in steps that can be undone, working through the
 * file operations it is given. Prepare copies what is installed into a snapshot and writes the new
 * files to staging paths, Activate renames them into place, Restore puts the snapshot back, and
 * Commit deletes the side entries. The calls must come in that order, with Restore left out when
 * the update is kept. Prepare records in hadCLI and hadApp what existed, and Restore relies on
 * these flags to choose between putting back and removing.
 */
#include "install/path_install.h"

#include <algorithm>
#include <cerrno>

#include "base/quote.h"
#include "base/system_error.h"
#include "install/install_paths.h"
#include "install/macos_package.h"

namespace trelm::install {
namespace {

// The path is cut with a limit of 4096 before it is quoted, so an overlong path cannot swell an
// error message.
std::string quotedFullPath(std::string_view path) { return base::Quote(base::CutForMessage(path, 4096)); }

bool notExist(const base::Error& err) { return base::IsErrno(err, ENOENT); }

// Passes success through and puts the name of the failed action before the error, so callers can
// wrap an operation and return early in one line.
base::Status step(base::Status status, std::string_view what) {
  if (status) return status;
  return base::Fail(base::Errorf("{}: {}", what, status.error()));
}

}  // namespace

// The indexes depend on the order in which installTransactionPaths returns its eight entries, so a
// change there must be matched here. Entries 0, 1 and 3 are not kept as fields, but the freshness
// check still covers them.
pathPreparedInstall::pathPreparedInstall(InstallOptions options, std::shared_ptr<const FileOps> file_ops)
    : options_(std::move(options)), ops(std::move(file_ops)) {
  const auto paths = installTransactionPaths(options_);
  cliStage = paths[2];
  appStage = paths[4];
  appPrevious = paths[5];
  appRestore = paths[6];
  appDiscard = paths[7];
}

std::array<std::string, 8> pathPreparedInstall::transactionPaths() const { return installTransactionPaths(options_); }

// A failed freshness check returns before any cleanup, because the entries it found were not made
// by this call and must not be deleted. When prepare fails, the cleanup result is dropped so that
// the caller sees the first error.
base::Status pathPreparedInstall::Prepare(const MacOSPayload& payload) {
  if (auto fresh = requireFreshTransaction(); !fresh) return fresh;
  if (auto prepared = prepare(payload); !prepared) {
    (void)cleanup();
    return prepared;
  }
  return base::Ok();
}

base::Status pathPreparedInstall::requireFreshTransaction() {
  for (const auto& path : transactionPaths()) {
    auto info = ops->Lstat(path);
    if (info) return base::Fail(base::Errorf("macOS install transaction path already exists {}", quotedFullPath(path)));
    // ENOENT is the one answer that shows a path to be unused. Another error, such as a denied
    // lookup, proves nothing and stops the install.
    if (!notExist(info.error())) {
      return base::Fail(base::Errorf("inspect macOS install transaction path {}: {}", quotedFullPath(path), info.error()));
    }
  }
  return base::Ok();
}

base::Status pathPreparedInstall::prepare(const MacOSPayload& payload) {
  const std::string snapshot = options_.SnapshotDir;
  if (auto ok = step(ops->MkdirAll(snapshot, 0700), "create install snapshot"); !ok) return ok;
  // The mode passed when creating a directory can be narrowed by the process umask, so it is set
  // again explicitly. The other Chmod calls after a create or write serve the same end.
  if (auto ok = step(ops->Chmod(snapshot, 0700), "restrict install snapshot"); !ok) return ok;
  if (auto ok = step(ops->MkdirAll(options_.StagingDir, 0700), "create install staging"); !ok) return ok;
  if (auto ok = step(ops->Chmod(options_.StagingDir, 0700), "restrict install staging"); !ok) return ok;

  auto cli = ops->Lstat(options_.CLIDestination);
  if (!cli && !notExist(cli.error())) return base::Fail(base::Errorf("inspect existing CLI: {}", cli.error()));
  if (cli) {
    if (!cli->regular()) return base::Fail(base::Error("existing CLI is not a regular file"));
    // Restore later reads this flag: true means copy the snapshot back, false means delete the
    // installed command. It is set here because after Activate the destination exists either way.
    hadCLI = true;
    if (auto ok = step(copyRegularFile(options_.CLIDestination, pathJoin(snapshot, "trelm"), cli->perm()), "snapshot CLI");
        !ok) {
      return ok;
    }
  }
  auto app = ops->Lstat(options_.AppDestination);
  if (!app && !notExist(app.error())) return base::Fail(base::Errorf("inspect existing app: {}", app.error()));
  if (app) {
    if (!app->dir()) return base::Fail(base::Error("existing app is not a directory"));
    hadApp = true;
    if (auto ok = step(copyTree(options_.AppDestination, pathJoin(snapshot, "Trelm.app")), "snapshot app"); !ok) return ok;
  }

  // From here on the new files go to staging paths. The two destinations stay as they were until
  // Activate renames over them.
  if (auto ok = step(ops->MkdirAll(pathDir(cliStage), 0755), "create CLI staging parent"); !ok) return ok;
  if (auto ok = step(ops->WriteFile(cliStage, payload.CLI, 0755), "stage updated CLI"); !ok) return ok;
  if (auto ok = step(ops->Chmod(cliStage, 0755), "set updated CLI mode"); !ok) return ok;
  return stageApp(appStage, payload);
}

// Each key in the menu payload is a path below the bundle, such as Contents/MacOS/TrelmMenu, and
// its mode comes from MacOSAppFileMode. Ownership is set last, in one walk, since that walk must
// find each file and folder already created.
base::Status pathPreparedInstall::stageApp(const std::string& destination, const MacOSPayload& payload) {
  if (auto ok = step(ops->MkdirAll(destination, 0755), "create app staging directory"); !ok) return ok;
  if (auto ok = step(ops->Chmod(destination, 0755), "set app staging directory mode"); !ok) return ok;
  for (const auto& [key, data] : payload.Menu) {
    const std::string file = pathJoin(destination, key);
    const std::string folder = pathDir(file);
    const std::string quoted = quotedFullPath(key);
    if (auto ok = step(ops->MkdirAll(folder, 0755), "create app path " + quoted); !ok) return ok;
    if (auto ok = step(chmodDirectoryChain(destination, folder), "set app directory mode for " + quoted); !ok) return ok;
    const mode_t mode = MacOSAppFileMode(key);
    if (auto ok = step(ops->WriteFile(file, data, mode), "write app file " + quoted); !ok) return ok;
    if (auto ok = step(ops->Chmod(file, mode), "set app file mode " + quoted); !ok) return ok;
  }
  return step(chownTree(destination), "set app ownership");
}

// Sets 0755 on the directory and on each parent up to the root. With root /s and directory
// /s/Contents/MacOS, it changes /s/Contents/MacOS, /s/Contents and /s. The containment check is
// also what lets the loop end: from a directory outside the root, the climb would never meet it.
base::Status pathPreparedInstall::chmodDirectoryChain(const std::string& root, const std::string& directory) {
  if (!pathContains(root, directory)) {
    return base::Fail(base::Errorf("directory {} escapes app staging root", quotedFullPath(directory)));
  }
  const std::string clean_root = cleanPath(root);
  for (std::string at = cleanPath(directory);; at = pathDir(at)) {
    if (auto ok = ops->Chmod(at, 0755); !ok) return ok;
    if (at == clean_root) return base::Ok();
  }
}

// Copies contents and permission bits but not ownership, so restoreApp has to run chownTree
// afterwards. Anything other than a directory or regular file, a symbolic link included, fails the
// copy.
base::Status pathPreparedInstall::copyTree(const std::string& source, const std::string& destination) {
  auto info = ops->Lstat(source);
  if (!info) return base::Fail(info.error());
  if (!info->dir()) return base::Fail(base::Errorf("source {} is not a directory", quotedFullPath(source)));
  if (auto ok = ops->MkdirAll(destination, info->perm()); !ok) return ok;
  if (auto ok = ops->Chmod(destination, info->perm()); !ok) return ok;
  auto entries = ops->ReadDir(source);
  if (!entries) return base::Fail(entries.error());
  // Sorting by name makes the copy order, and so the entry a failure is reported for, independent
  // of the order ReadDir gives.
  std::sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    const std::string from = pathJoin(source, entry.name);
    const std::string to = pathJoin(destination, entry.name);
    auto child = ops->Lstat(from);
    if (!child) return base::Fail(child.error());
    if (child->dir()) {
      if (auto ok = copyTree(from, to); !ok) return ok;
    } else if (!child->regular()) {
      return base::Fail(base::Errorf("source contains non-regular file {}", quotedFullPath(from)));
    } else if (auto ok = copyRegularFile(from, to, child->perm()); !ok) {
      return ok;
    }
  }
  return base::Ok();
}

base::Status pathPreparedInstall::copyRegularFile(const std::string& source, const std::string& destination,
                                                  mode_t mode) {
  auto data = ops->ReadFile(source);
  if (!data) return base::Fail(data.error());
  if (auto ok = ops->MkdirAll(pathDir(destination), 0755); !ok) return ok;
  if (auto ok = ops->WriteFile(destination, *data, mode); !ok) return ok;
  return ops->Chmod(destination, mode);
}

// The owner comes from the options for the root and everything below it, whether the tree is a
// newly staged bundle or a restored one.
base::Status pathPreparedInstall::chownTree(const std::string& root) {
  if (auto ok = ops->Chown(root, options_.AppUID, options_.AppGID); !ok) return ok;
  auto entries = ops->ReadDir(root);
  if (!entries) return base::Fail(entries.error());
  for (const auto& entry : *entries) {
    const std::string child = pathJoin(root, entry.name);
    auto ok = entry.dir ? chownTree(child) : ops->Chown(child, options_.AppUID, options_.AppGID);
    if (!ok) return ok;
  }
  return base::Ok();
}

// A failure returns at once and leaves the earlier renames in place, so the caller needs Restore
// to get back to the old state.
base::Status pathPreparedInstall::Activate() {
  if (auto ok = step(ops->Rename(cliStage, options_.CLIDestination), "activate updated CLI"); !ok) return ok;
  auto app = ops->Lstat(options_.AppDestination);
  if (app) {
    // A directory cannot be renamed over a non-empty one, so the installed bundle first moves
    // aside to appPrevious, and that path has to be free too.
    if (auto ok = step(ops->RemoveAll(appPrevious), "clear previous app staging"); !ok) return ok;
    if (auto ok = step(ops->Rename(options_.AppDestination, appPrevious), "stage existing app"); !ok) return ok;
  } else if (!notExist(app.error())) {
    return base::Fail(base::Errorf("inspect app destination: {}", app.error()));
  }
  return step(ops->Rename(appStage, options_.AppDestination), "activate updated app");
}

base::Status pathPreparedInstall::Restore() {
  if (auto cli = restoreCLI(); !cli) return cli;
  return restoreApp();
}

// The snapshot is copied to a side path and then renamed, so the destination is replaced by a
// complete file. Copying also leaves the snapshot in place, and Restore can run again until
// Commit.
base::Status pathPreparedInstall::restoreCLI() {
  if (!hadCLI) return step(ops->RemoveAll(options_.CLIDestination), "remove newly installed CLI");
  const std::string snapshot = pathJoin(options_.SnapshotDir, "trelm");
  const std::string restore_copy = cliStage + ".restore";
  auto info = ops->Lstat(snapshot);
  if (!info) return base::Fail(base::Errorf("inspect CLI snapshot: {}", info.error()));
  if (auto ok = step(ops->RemoveAll(restore_copy), "clear CLI restore staging"); !ok) return ok;
  if (auto ok = step(copyRegularFile(snapshot, restore_copy, info->perm()), "stage CLI restore"); !ok) return ok;
  return step(ops->Rename(restore_copy, options_.CLIDestination), "restore CLI");
}

base::Status pathPreparedInstall::restoreApp() {
  if (auto ok = step(ops->RemoveAll(appRestore), "clear app restore staging"); !ok) return ok;
  if (!hadApp) {
    if (auto ok = step(ops->RemoveAll(options_.AppDestination), "remove newly installed app"); !ok) return ok;
    return removeAppTransactionPaths();
  }
  if (auto ok = step(copyTree(pathJoin(options_.SnapshotDir, "Trelm.app"), appRestore), "stage app restore"); !ok) {
    return ok;
  }
  // Ownership is put right while the copy is still at its side path, so the bundle already has its
  // owner when it appears at the destination.
  if (auto ok = step(chownTree(appRestore), "restore app ownership"); !ok) return ok;
  if (auto ok = step(ops->RemoveAll(appDiscard), "clear app discard staging"); !ok) return ok;
  auto app = ops->Lstat(options_.AppDestination);
  if (app) {
    if (auto ok = step(ops->Rename(options_.AppDestination, appDiscard), "stage replaced app for removal"); !ok) return ok;
  } else if (!notExist(app.error())) {
    return base::Fail(base::Errorf("inspect app before restore: {}", app.error()));
  }
  if (auto moved = ops->Rename(appRestore, options_.AppDestination); !moved) {
    (void)ops->Rename(appDiscard, options_.AppDestination);
    return base::Fail(base::Errorf("restore app: {}", moved.error()));
  }
  return removeAppTransactionPaths();
}

// Not every run creates all four paths, so RemoveAll has to treat a missing path as success.
base::Status pathPreparedInstall::removeAppTransactionPaths() {
  for (const auto* path : {&appStage, &appPrevious, &appRestore, &appDiscard}) {
    if (auto ok = removeDurably(*path); !ok) return ok;
  }
  return base::Ok();
}

// The snapshot goes after the staged and side copies. A failure before that point stops the
// cleanup with the snapshot still there, and a later call starts again from the top.
base::Status pathPreparedInstall::cleanup() {
  if (auto ok = removeDurably(cliStage); !ok) return ok;
  if (auto ok = removeDurably(cliStage + ".restore"); !ok) return ok;
  if (auto ok = removeAppTransactionPaths(); !ok) return ok;
  if (auto ok = removeDurably(options_.SnapshotDir); !ok) return ok;
  return removeDurably(options_.StagingDir);
}

// The same removal serves a kept update and a restored one. Afterwards the snapshot is gone, so
// Restore can no longer bring back an earlier command or bundle.
base::Status pathPreparedInstall::Commit() { return cleanup(); }

// Removing an entry changes its parent folder, so the parent is the one to sync.
base::Status pathPreparedInstall::removeDurably(const std::string& path) {
  if (auto ok = ops->RemoveAll(path); !ok) return ok;
  return ops->SyncDir(pathDir(path));
}

}  // namespace trelm::install
