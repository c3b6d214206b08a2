/*
 * Checks a package against the update request, installs its runtime version beside the running
 * one, proves that its program runs and stages the launcher and bundle, without switching anything
 * over. The package and version checks come first, so a mismatch fails before a version is
 * installed. Recovery starts from the staging folder named after the transaction and reads the
 * descriptor back. It is either matched against a journal or, when only the barrier is wanted,
 * searched for among the staging folders.
 */
#include "guardian/update/macos_preparer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/defer.h"
#include "base/quote.h"
#include "guardian/update/guardian_protocol.h"
#include "guardian/update/known_artifacts.h"
#include "guardian/update/recovered_update.h"
#include "guardian/update/runnable_check.h"
#include "guardian/update/runtime_version_mark.h"
#include "guardian/update/update_error.h"
#include "install/app_signature.h"
#include "install/macos_package.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

// An absolute `name` would replace `folder` altogether, as path joining does, so callers pass
// relative names.
std::string Join(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

// Accepts 1 to 128 characters. The first must be a letter or digit, which rules out ".", ".." and
// hidden names, and a slash is refused anywhere. So "tx-1.2" passes while ".tx" and "a/b" do not.
bool TransactionName(std::string_view id) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The release checks that come before anything is installed.
base::Result<install::MacOSPackage> CheckedPackage(const guardianapi::UpdateRequest& request,
                                                   std::string_view package,
                                                   const macOSUpdatePreparer::Checks& checks) {
  auto unpacked = install::ExtractMacOSPackage(package, kPackageProcessor);
  if (!unpacked) return base::Fail(unpacked.error());
  // The assets are checked for this platform and processor, so a package built for another one
  // stops here.
  if (auto assets = install::VerifyAssets(*unpacked, "darwin", kPackageProcessor); !assets) {
    return base::Fail(assets.error());
  }
  if (auto signature = checks.signature(unpacked->App); !signature) {
    return base::Fail(signature.error());
  }
  // The version comes from the package's own release data, so the request cannot label one version
  // as another.
  if (unpacked->Release.Version != request.ToVersion) {
    return base::Fail(base::Errorf("package release version {} does not match to_version {}",
                                   base::Quote(unpacked->Release.Version), base::Quote(request.ToVersion)));
  }
  // Moving from a version to itself, say 1.4.0 to 1.4.0, is refused: the old and new runtime would
  // share one folder and there would be nothing distinct to go back to.
  if (request.ToVersion == request.FromVersion) {
    return base::Fail(base::Errorf("update to_version equals running from_version {}", base::Quote(request.FromVersion)));
  }
  return unpacked;
}

base::Status RunningFrom(std::string_view root, std::string_view from) {
  auto current = runtimedir::Current(root);
  if (!current) return base::Fail(base::Errorf("unified runtime not installed: {}", current.error()));
  // The request names the version it believes is running. If the current runtime has changed
  // since, the update would record the wrong version to return to.
  if (current->Info.Version != from) {
    return base::Fail(base::Errorf("runtime current {} does not match from_version {}",
                                   base::Quote(current->Info.Version), base::Quote(from)));
  }
  return base::Ok();
}

bool Absent(const std::string& path) {
  struct stat st{};
  // Only ENOENT counts as absent. When the lookup fails for another reason the version may already
  // exist, and it must not be noted as brought in by this update.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Entry names of the staging folder in listing order, with whether each is a real folder.
struct stagingEntry {
  std::string name;
  bool folder = false;
};

base::Result<std::vector<stagingEntry>> ListStaging(const std::string& staging) {
  DIR* dir = ::opendir(staging.c_str());
  if (dir == nullptr) return base::Fail(updateError("update_recovery_metadata_failed"));
  std::vector<stagingEntry> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call. The lstat in the loop may set it too.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      struct stat st{};
      // A link to a folder is not a folder here, and neither is an entry whose lstat fails.
      const bool folder = ::lstat(Join(staging, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      entries.push_back({name, folder});
    }
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(updateError("update_recovery_metadata_failed"));
  return entries;
}

}  // namespace

macOSUpdatePreparer::macOSUpdatePreparer(std::string runtime_root, Checks given)
    : runtimeRoot(std::move(runtime_root)), checks(std::move(given)) {
  // Filled in once here, so Prepare can call both checks without testing for empty ones.
  if (!checks.signature) checks.signature = install::VerifyMacOSAppSignature;
  if (!checks.runnable) checks.runnable = ProveRunnable;
}

std::string macOSUpdatePreparer::root() const { return runtimeRoot.empty() ? kSystemRuntimeRoot : runtimeRoot; }

base::Result<std::unique_ptr<PreparedUpdate>> macOSUpdatePreparer::Prepare(const base::Context& ctx,
                                                                           const guardianapi::UpdateRequest& request,
                                                                           std::string_view package,
                                                                           const Paths& paths) {
  auto protocol = requiredGuardianProtocol(package, kPackageProcessor);
  if (!protocol) return base::Fail(protocol.error());
  auto unpacked = CheckedPackage(request, package, checks);
  if (!unpacked) return base::Fail(unpacked.error());
  const std::string runtime = root();
  // Confirms the starting version before anything is installed or staged.
  if (auto running = RunningFrom(runtime, request.FromVersion); !running) return base::Fail(running.error());
  // Until the prepared update is returned, a version this update brings in is noted as its
  // own for a start-up that finds no journal; on every failure the note goes and the version
  // stays for the next collection of unused versions.
  if (Absent(Join(runtime, request.ToVersion))) {
    markRuntimeVersion(paths.Staging, request.TransactionID, request.ToVersion);
  }
  // Armed whether or not a note was written, and it covers every return below until it is
  // dismissed.
  base::Defer drop_mark([&] { dropRuntimeVersionMark(paths.Staging, request.TransactionID); });
  if (auto installed = runtimedir::InstallVersion(runtime, {.CLI = unpacked->CLI, .Info = unpacked->Release});
      !installed) {
    return base::Fail(installed.error());
  }
  // Proven from where launchd and the launcher would start it, before anything points there.
  if (auto runs = checks.runnable(ctx, Join(Join(runtime, request.ToVersion), "trelm"), request.ToVersion); !runs) {
    (void)runtimedir::GC(runtime, {request.FromVersion});
    // The collection above is given only the version the update came from to keep. Its own result
    // is ignored, so the caller learns why the new program was rejected.
    return base::Fail(runs.error());
  }
  // The transaction's ID names the folder, and recovery rebuilds the same path from the journal to
  // find the descriptor.
  const std::string staging = Join(paths.Staging, request.TransactionID);
  std::error_code ec;
  // Clears what an earlier attempt with the same ID left. A folder that does not exist is no
  // error, and the error code form reports failure without throwing.
  std::filesystem::remove_all(staging, ec);
  if (ec) return base::Fail(base::Errorf("reset staging: {}", base::Error(ec.message())));
  const std::string app = request.AppPath.empty() ? kDefaultAppPath : request.AppPath;
  // What goes to the system command path is the package's Bridge, while its CLI went into the
  // runtime root above. The marks point at the same staging folder, which does not exist yet at
  // this point.
  auto inner = install::PrepareMacOSInstall({.CLIDestination = kSystemCLIPath,
                                             .AppDestination = app,
                                             .AppUID = request.AppUID,
                                             .AppGID = request.AppGID,
                                             .SnapshotDir = Join(paths.Snapshots, request.TransactionID),
                                             .StagingDir = staging,
                                             .marks = updateSideEntryMarks(staging)},
                                            {.CLI = unpacked->Bridge, .Menu = unpacked->App});
  if (!inner) return base::Fail(inner.error());
  auto descriptor = buildUpdateRecoveryDescriptorTemplate(request, paths, app, *protocol);
  // By now the install is staged, so it is closed with Commit before the collection runs, and the
  // descriptor's error is the one returned.
  if (!descriptor) {
    (void)inner->Commit();
    (void)runtimedir::GC(runtime, {request.FromVersion});
    return base::Fail(descriptor.error());
  }
  // The resolved root is stored, not the possibly empty configured one, so recovery works on the
  // same folder even if it is started with another setting.
  descriptor->RuntimeRoot = runtime;
  descriptor->FromRuntimeVersion = request.FromVersion;
  descriptor->ToRuntimeVersion = request.ToVersion;
  // From here the note has to outlive this call, since the prepared update still depends on the
  // new version.
  drop_mark.Dismiss();
  return std::make_unique<preparedMacOSUpdate>(std::move(*inner), *protocol, paths, std::move(*descriptor));
}

// Three gates in order: the descriptor must be readable, valid for these paths and about the same
// update as the journal.
base::Result<recoveredUpdate> readRecoveredMacOSUpdate(const Transaction& journal, const Paths& paths,
                                                       bool system_destinations) {
  auto descriptor =
      readUpdateRecoveryDescriptor(Join(Join(paths.Staging, journal.TransactionID), kRecoveryDescriptorName));
  if (!descriptor) return base::Fail(descriptor.error());
  if (auto valid = validateUpdateRecoveryDescriptor(*descriptor, paths, system_destinations); !valid) {
    return base::Fail(valid.error());
  }
  const auto& d = *descriptor;
  // The ID alone is not enough: versions, asset digest and snapshot path must agree too, or a
  // restore could act on another update's files.
  if (d.TransactionID != journal.TransactionID || d.FromVersion != journal.FromVersion ||
      d.ToVersion != journal.ToVersion || d.AssetDigest != journal.AssetDigest ||
      d.SnapshotPath != journal.SnapshotPath) {
    return base::Fail(updateError("update_recovery_metadata_mismatch"));
  }
  // Copied out first, because the descriptor is moved into the update below and `d` refers to that
  // same object.
  BarrierContext barrier = d.Barrier;
  return recoveredUpdate{.update = std::make_unique<recoveredMacOSUpdate>(std::move(*descriptor)),
                         .barrier = std::move(barrier)};
}

base::Result<recoveredUpdate> macOSUpdatePreparer::Recover(const base::Context&, const Transaction& journal,
                                                           const Paths& paths) {
  return readRecoveredMacOSUpdate(journal, paths, systemDestinations(paths));
}

void macOSUpdatePreparer::SweepUnjournaledUpdates(const Paths& paths) {
  // The folders swept are the parents of the installed paths: for the bundle,
  // "/Applications/Trelm.app" gives "/Applications".
  sweepUnjournaledUpdates(paths, {.runtimeRoot = root(),
                                  .commandFolder = std::filesystem::path(kSystemCLIPath).parent_path().string(),
                                  .bundleFolder = std::filesystem::path(kDefaultAppPath).parent_path().string()});
}

// Works without a journal, so the staging folder must point to exactly one update. One valid
// folder gives its barrier, two fail as ambiguous, and none at all fails as missing metadata.
base::Result<BarrierContext> macOSUpdatePreparer::RecoveryBarrierContext(const base::Context&, const Paths& paths) {
  auto entries = ListStaging(paths.Staging);
  if (!entries) return base::Fail(entries.error());
  std::optional<BarrierContext> found;
  for (const auto& entry : *entries) {
    // Files, links and folders whose names could not be a transaction's are passed over and do not
    // make the result ambiguous.
    if (!entry.folder || !TransactionName(entry.name)) continue;
    auto descriptor = readUpdateRecoveryDescriptor(Join(Join(paths.Staging, entry.name), kRecoveryDescriptorName));
    // A second candidate fails even when it is valid, and a single unreadable or invalid one fails
    // the whole search: guessing could bring back the wrong barrier.
    if (found || !descriptor || !validateUpdateRecoveryDescriptor(*descriptor, paths, systemDestinations(paths))) {
      return base::Fail(updateError("update_recovery_metadata_ambiguous"));
    }
    found = descriptor->Barrier;
  }
  if (!found) return base::Fail(updateError("update_recovery_metadata_failed"));
  return *found;
}

}  // namespace trelm::guardian
