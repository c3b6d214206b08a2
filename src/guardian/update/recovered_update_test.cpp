/*
 * Drives a recovered update against a real install transaction on the system paths inside private
 * mounts, and compares the disk afterwards by fingerprint, listing and inode. Build prepares the
 * transaction and derives the descriptor, Crash drops the transaction, and from then on the tests
 * work with that descriptor and the disk alone. Restore comes before Commit when an update is
 * undone, and Commit runs alone when it is kept. Unknown artifacts planted in the folders show
 * where the work has to stop, and two kill loops cut the transaction and the recovery short at
 * successive steps, then check that a fresh recovery still reaches the old install.
 */
#include "guardian/update/recovered_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "e2e/private_mounts.h"
#include "guardian/update/known_artifacts.h"
#include "guardian/update/test_crash_tracer.h"
#include "guardian/update/test_disk_tree.h"
#include "guardian/update/update_error.h"
#include "install/install_transaction.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;

// Names the transaction's snapshot and staging folders and ends the side entry names, so Build,
// Side and the descriptor have to agree on it.
const std::string kTx = "20261217T090000-0.5.22";
const std::string kCLI = "/usr/local/bin/trelm";
const std::string kApp = "/Applications/Trelm.app";
const std::string kRuntime = "/var/lib/trelm/runtime";

// Takes a bare name or a whole path as prefix: Side(".trelm-update-", ".restore") gives
// ".trelm-update-20261217T090000-0.5.22.restore". The suffix goes after the ID, never before it.
std::string Side(std::string_view prefix, std::string_view suffix = "") {
  return std::string(prefix) + kTx + std::string(suffix);
}

// These are the parents; the transaction's own folders are one level below, named by kTx. A
// finished Commit leaves the parents in place but empty.
Paths SystemPaths() {
  return {.Staging = "/var/lib/trelm/update/staging", .Snapshots = "/var/lib/trelm/update/snapshots"};
}

// Every entry under the folders an update touches, with its kind, mode and content, so a test
// can show that nothing changed.
std::map<std::string, std::string> Disk() {
  // Keyed by full path, so two results compare equal only if the same entries exist with the same
  // description.
  std::map<std::string, std::string> out;
  for (const char* top : {"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Users"}) {
    // The iterator throws on a missing folder, so one that is absent is passed over.
    if (!fs::exists(top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      // Read with lstat so that a link is described itself and not what it points to.
      struct stat st{};
      ::lstat(entry.path().c_str(), &st);
      // A link is its target: switching the runtime link to where it already points makes a new one.
      std::string what = std::to_string(st.st_mode);
      if (S_ISLNK(st.st_mode)) {
        what += " -> " + fs::read_symlink(entry.path()).string();
      } else {
        // The inode number makes a file replaced by an identical copy count as a change, which
        // mode and content alone would not show.
        what += " " + std::to_string(st.st_ino);
      }
      // A file that cannot be read is recorded as "?" so that the listing still completes.
      if (S_ISREG(st.st_mode)) what += " " + base::ReadFile(entry.path().string()).value_or("?");
      out[entry.path().string()] = what;
    }
  }
  return out;
}

// Sorted because directory order is unspecified. Dot names are listed too, so a result of just
// {"trelm"} proves that no hidden side entry is left.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Success gives an empty string, so comparing with "" prints the code on failure. An error without
// an update code falls back to its message rather than passing for success.
std::string CodeOf(const base::Status& status) {
  if (status) return "";
  return updateErrorCode(status.error()).value_or(status.error().message());
}

// The text stored in the link, a bare version such as "0.5.21", not a resolved path.
std::string Current() { return fs::read_symlink(kRuntime + "/current").string(); }

// "nobody", an account every machine has, plays the console user.
constexpr uid_t kUserID = 65534;
// Lies under the home folder that Build reports for the console user; the two have to match.
const std::string kUserApp = "/Users/alice/Applications/Trelm.app";

// The defaults describe an update over an existing root-owned install. With old_installed false,
// nothing is at either destination and the descriptor has HadCLI and HadApp false.
struct sceneOptions {
  bool old_installed = true;
  std::string new_cli = "new launcher";
  // The bundle in the console user's own "~/Applications", owned by them.
  bool user_app = false;
};

// A real install transaction prepared on the system paths of a private mount namespace, the
// recovery descriptor built from what it left, and the two runtime versions.
class updateScene {
 public:
  // Order matters: the old install has to be on disk before the transaction is prepared, and the
  // descriptor is built only after that. A failed ASSERT merely returns from this method, so
  // callers have to check HasFatalFailure before they use the scene.
  void Build(const sceneOptions& options) {
    ASSERT_TRUE(base::MkdirAll("/var/lib/trelm/update/snapshots", 0700));
    ASSERT_TRUE(base::MkdirAll("/var/lib/trelm/update/staging", 0700));
    for (const char* version : {"0.5.21", "0.5.22"}) {
      ASSERT_TRUE(base::MkdirAll(kRuntime + "/" + version, 0755));
      ASSERT_TRUE(base::WriteFileAtomic(kRuntime + "/" + version + "/trelm", version, {.mode = 0755}));
    }
    // Starts at the old version with a relative target, the state a recovery has to bring back.
    ASSERT_EQ(::symlink("0.5.21", (kRuntime + "/current").c_str()), 0);
    const std::string app = options.user_app ? kUserApp : kApp;
    const uid_t owner = options.user_app ? kUserID : 0;
    // Only the home and its Applications folder are handed over here; the bundle inside gets its
    // owner further down.
    if (options.user_app) {
      ASSERT_TRUE(base::MkdirAll("/Users/alice/Applications", 0755));
      ASSERT_EQ(::chown("/Users/alice", kUserID, kUserID), 0);
      ASSERT_EQ(::chown("/Users/alice/Applications", kUserID, kUserID), 0);
    }
    // The nested folder and the differing modes (0755, 0750, 0644, 0600) give a restored bundle
    // more to reproduce than file contents.
    if (options.old_installed) {
      ASSERT_TRUE(base::WriteFileAtomic(kCLI, "old launcher", {.mode = 0755}));
      ASSERT_TRUE(base::MkdirAll(app + "/Contents/Resources/nested", 0755));
      ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "old plist", {.mode = 0644}));
      ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Resources/nested/data", "old data", {.mode = 0600}));
      ASSERT_EQ(::chmod((app + "/Contents").c_str(), 0750), 0);
      for (const auto& entry : fs::recursive_directory_iterator(app)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0);
      }
      // The recursive iterator yields what is below the bundle but not the bundle folder itself,
      // so that one is changed separately.
      ASSERT_EQ(::lchown(app.c_str(), owner, owner), 0);
    }
    // The marks live in the same staging folder the transaction uses. One of the planted cases
    // writes a mark there by hand, so the two paths have to stay equal.
    auto prepared = install::PrepareMacOSInstall(
        {.CLIDestination = kCLI,
         .AppDestination = app,
         .AppUID = owner,
         .AppGID = owner,
         .SnapshotDir = SystemPaths().Snapshots + "/" + kTx,
         .StagingDir = SystemPaths().Staging + "/" + kTx,
         .fileOps = nullptr,
         .consoleUser =
             [] {
               return base::Result<install::macOSConsoleUser>(
                   install::macOSConsoleUser{.uid = kUserID, .gid = kUserID, .home = "/Users/alice"});
             },
         .marks = updateSideEntryMarks(SystemPaths().Staging + "/" + kTx)},
        {.CLI = options.new_cli,
         .Menu = {{"Contents/Info.plist", "new plist"}, {"Contents/MacOS/TrelmMenu", "new menu"}}});
    ASSERT_TRUE(prepared) << prepared.error().message();
    // Kept in an optional so that Crash can drop the transaction while the scene and its
    // descriptor live on.
    prepared_.emplace(std::move(*prepared));
    const guardianapi::UpdateRequest request{.TransactionID = kTx,
                                             .FromVersion = "0.5.21",
                                             .ToVersion = "0.5.22",
                                             .AssetSHA256 = std::string(64, 'c'),
                                             .AppUID = owner,
                                             .AppGID = owner};
    // It is handed the request, the paths and the bundle's path, not the transaction, so it has to
    // run while the prepared state is on disk and before anything is activated.
    auto built = buildUpdateRecoveryDescriptorTemplate(request, SystemPaths(), app, 1);
    ASSERT_TRUE(built) << built.error().message();
    descriptor_ = *built;
    descriptor_.Barrier = {.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.7/32"}};
    // The runtime fields are filled in after the template and have to name the root and the two
    // versions created above. Without them a recovered update has no runtime link to point
    // anywhere.
    descriptor_.RuntimeRoot = kRuntime;
    descriptor_.FromRuntimeVersion = "0.5.21";
    descriptor_.ToRuntimeVersion = "0.5.22";
    // Recovered() works from the copy in memory; the written one puts the disk in the state a real
    // crash would leave.
    ASSERT_TRUE(writeUpdateRecoveryDescriptor(descriptor_));
  }

  // The handover's activation, then the crash: the transaction's memory is dropped.
  void ActivateAndCrash() {
    // Artifacts first, then the runtime link. After both, the command, the bundle and the link all
    // stand at 0.5.22.
    ASSERT_TRUE(prepared_->Activate());
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRuntime, "0.5.22"));
    Crash();
  }
  // After this, transaction() must not be called, as it would dereference an empty optional.
  void Crash() { prepared_.reset(); }

  install::PreparedInstall& transaction() { return *prepared_; }
  // Builds a new object on each call, so two calls in a row behave like two separate recoveries
  // that share nothing but the disk.
  recoveredMacOSUpdate Recovered() const { return recoveredMacOSUpdate(descriptor_); }
  const updateRecoveryDescriptor& descriptor() const { return descriptor_; }

 private:
  std::optional<install::PreparedInstall> prepared_;
  updateRecoveryDescriptor descriptor_;
};

// The body is skipped when Build failed, since a fatal failure there only ends Build and would
// leave a half-made scene. The scene is created and destroyed inside the private mounts.
void InScene(sceneOptions options, const std::function<void(updateScene&)>& body) {
  e2e::InPrivateMounts({"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Users"}, [&] {
    updateScene scene;
    scene.Build(options);
    if (!::testing::Test::HasFatalFailure()) body(scene);
  });
}

artifactFingerprint Of(const std::string& path) { return fingerprintArtifact(path).value(); }

TEST(RecoveredUpdateTest, NeverActivatesAgainAndWritesNothing) {
  InScene({}, [](updateScene& scene) {
    // Crashing before activation leaves the update staged but not installed, so a forbidden
    // activation would still have something to move.
    scene.Crash();
    const auto before = Disk();
    auto recovered = scene.Recovered();
    EXPECT_EQ(CodeOf(recovered.Activate()), "update_reactivation_forbidden");
    // Both values differ from the barrier Build put in the descriptor, so writing them could not
    // go unnoticed as a rewrite of the same data.
    EXPECT_EQ(CodeOf(recovered.BindBarrierContext({.Gateway = "10.0.0.1", .ServerBypass = {"1.2.3.4/32"}})),
              "update_recovery_metadata_failed");
    EXPECT_EQ(Disk(), before);
  });
}

TEST(RecoveredUpdateTest, RestoreAfterActivationThenAgainThenCommit) {
  InScene({}, [](updateScene& scene) {
    const auto& d = scene.descriptor();
    EXPECT_TRUE(d.HadCLI && d.HadApp);
    scene.ActivateAndCrash();
    // Makes sure the new launcher really is installed; otherwise the restore below could succeed
    // without having done anything.
    ASSERT_EQ(Of(kCLI), d.NewCLI);
    auto recovered = scene.Recovered();
    ASSERT_EQ(CodeOf(recovered.Restore()), "");
    EXPECT_EQ(Current(), "0.5.21");
    EXPECT_EQ(Of(kCLI), d.OldCLI);
    EXPECT_EQ(base::ReadFile(kCLI).value(), "old launcher");
    EXPECT_EQ(Of(kApp), d.OldApp);
    // Undoing moves the new artifacts aside instead of deleting them; they stay under their
    // discard names until Commit. The previous bundle's name is free afterwards because that
    // bundle is back in its place.
    EXPECT_EQ(Of(Side("/usr/local/bin/.trelm-update-", ".discard-recovery")), d.NewCLI);
    EXPECT_EQ(Of(Side("/Applications/.Trelm.app.discard-")), d.NewApp);
    EXPECT_FALSE(fs::exists(Side("/Applications/.Trelm.app.previous-")));

    // The listing includes inode numbers, so equality after the second Restore means that it did
    // not even rewrite a file with the same content.
    const auto restored = Disk();
    ASSERT_EQ(CodeOf(scene.Recovered().Restore()), "");
    EXPECT_EQ(Disk(), restored);

    // The same Commit that would keep an update here removes the discarded new artifacts, and what
    // Restore put back stays installed.
    ASSERT_EQ(CodeOf(scene.Recovered().Commit()), "");
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"});
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"});
    EXPECT_TRUE(Names(SystemPaths().Snapshots).empty());
    EXPECT_TRUE(Names(SystemPaths().Staging).empty());
    EXPECT_EQ(Of(kCLI), d.OldCLI);
    EXPECT_EQ(Of(kApp), d.OldApp);
  });
}

TEST(RecoveredUpdateTest, KeptUpdateCommitLeavesTheNewInstall) {
  InScene({}, [](updateScene& scene) {
    scene.ActivateAndCrash();
    const auto& d = scene.descriptor();
    // No Restore before it, so the new artifacts stay and the previous bundle, the snapshot and
    // the staging folder go.
    ASSERT_EQ(CodeOf(scene.Recovered().Commit()), "");
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"});
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"});
    EXPECT_EQ(Of(kCLI), d.NewCLI);
    EXPECT_EQ(Of(kApp), d.NewApp);
    EXPECT_EQ(Current(), "0.5.22");
    EXPECT_TRUE(Names(SystemPaths().Snapshots).empty());
  });
}

TEST(RecoveredUpdateTest, RestoreBeforeActivationFindsTheOldInstall) {
  InScene({}, [](updateScene& scene) {
    scene.Crash();
    struct stat before{};
    ::lstat(kCLI.c_str(), &before);
    ASSERT_EQ(CodeOf(scene.Recovered().Restore()), "");
    struct stat after{};
    ::lstat(kCLI.c_str(), &after);
    // The same inode shows that the launcher was recognised as the old one and left alone, not
    // replaced by a copy from the snapshot.
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(CodeOf(scene.Recovered().Commit()), "");
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"});
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"});
  });
}

// Both records hold the same fingerprint here, so the disk cannot tell old from new. The command
// already matches OldCLI and needs no undoing, which is why neither a new inode nor a discard
// entry may appear.
TEST(RecoveredUpdateTest, NewLauncherEqualToTheOldIsLeftInPlace) {
  InScene({.new_cli = "old launcher"}, [](updateScene& scene) {
    ASSERT_EQ(scene.descriptor().NewCLI, scene.descriptor().OldCLI);
    scene.ActivateAndCrash();
    struct stat before{};
    ::lstat(kCLI.c_str(), &before);
    ASSERT_EQ(CodeOf(scene.Recovered().Restore()), "");
    struct stat after{};
    ::lstat(kCLI.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(Side("/usr/local/bin/.trelm-update-", ".discard-recovery")));
  });
}

TEST(RecoveredUpdateTest, FirstTimeInstallRestoresToNothing) {
  InScene({.old_installed = false}, [](updateScene& scene) {
    EXPECT_FALSE(scene.descriptor().HadCLI || scene.descriptor().HadApp);
    scene.ActivateAndCrash();
    ASSERT_EQ(CodeOf(scene.Recovered().Restore()), "");
    // symlink_status does not follow links, so a dangling link left at the destination would also
    // count as something still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kCLI)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kApp)));
    ASSERT_EQ(CodeOf(scene.Recovered().Commit()), "");
    EXPECT_TRUE(Names("/usr/local/bin").empty());
    EXPECT_TRUE(Names("/Applications").empty());
  });
}

// One entry directly in a folder: what is below it, and whether it is one of the artifacts the
// descriptor records for that folder.
struct topEntry {
  std::string tree;
  bool known = false;
};

// Flattens each entry into one string, so two states of a name can be compared as a whole, however
// deep the change lies.
std::map<std::string, topEntry> TopEntries(const std::string& folder, const std::vector<artifactFingerprint>& known) {
  std::map<std::string, topEntry> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    std::string tree;
    // The entry's own path is cut off, so its first line starts with an empty name and deeper ones
    // with "/Contents" and the like.
    for (const auto& [inner, what] : testing::DiskTree({path})) tree += inner.substr(path.size()) + " " + what + "\n";
    // An entry that cannot be fingerprinted counts as unknown. The valid() check keeps a record
    // that was never filled, as for the old command of a first install, from matching.
    auto found = fingerprintOptionalArtifact(path);
    const bool is_known = found && found->exists &&
                          std::any_of(known.begin(), known.end(), [&](const artifactFingerprint& f) {
                            return f.valid() && f == found->fingerprint;
                          });
    out[entry.path().filename().string()] = {.tree = tree, .known = is_known};
  }
  return out;
}

// Nothing unknown was installed, moved into place or deleted: every entry of the folder that
// appeared, went or changed was one of the recorded artifacts before and is one after.
void ExpectOnlyKnownArtifactsMoved(const std::map<std::string, topEntry>& before,
                                   const std::map<std::string, topEntry>& after, const std::string& folder) {
  // The union of both listings, so that names which vanished and names which appeared are examined
  // as well as those that stayed.
  std::set<std::string> names;
  for (const auto& [name, _] : before) names.insert(name);
  for (const auto& [name, _] : after) names.insert(name);
  for (const auto& name : names) {
    const auto was = before.find(name);
    const auto now = after.find(name);
    // An unchanged entry passes even if unknown. After an undo, for example, "trelm" goes from the
    // new launcher to the old one, both known, while the discard name has no earlier entry and
    // only its new content is judged.
    if (was != before.end() && now != after.end() && was->second.tree == now->second.tree) continue;
    if (was != before.end()) {
      EXPECT_TRUE(was->second.known) << "an unknown " << folder << "/" << name << " was touched";
    }
    if (now != after.end()) {
      EXPECT_TRUE(now->second.known) << "an unknown " << folder << "/" << name << " was put there";
    }
  }
}

// Something unknown planted before a recovery.
struct plantCase {
  std::string name;
  std::string planted;  // what must stay byte-identical
  std::function<void()> plant;
  bool kept = false;  // Commit alone, as for a kept update; else Restore, then Commit when it worked
  std::string want;   // the code that stops the recovery; empty: it runs through and leaves the plant
  sceneOptions options = {};
  bool activate = true;
};

// The baseline is taken after planting, so the plant is part of it and later differences are the
// recovery's doing. The checks on the plant and on both folders run whether the recovery went
// through or stopped.
void ExpectPlantLeftAlone(const plantCase& c) {
  SCOPED_TRACE(c.name + (c.kept ? " (kept update)" : " (undone update)"));
  InScene(c.options, [&](updateScene& scene) {
    if (c.activate) {
      scene.ActivateAndCrash();
    } else {
      scene.Crash();
    }
    // A failed ASSERT inside the plant function would only leave that function; this stops the
    // case before it tests a plant that was never made.
    ASSERT_NO_FATAL_FAILURE(c.plant());
    const updateRecoveryDescriptor& d = scene.descriptor();
    // Both folders come from the descriptor, so the same code also covers a bundle in the user's
    // own Applications folder.
    const std::string command = fs::path(d.CLIPath).parent_path().string();
    const std::string bundle = fs::path(d.AppPath).parent_path().string();
    const auto planted = testing::DiskTree({c.planted});
    const auto snapshot = testing::DiskTree({d.SnapshotPath});
    const auto commands = TopEntries(command, {d.OldCLI, d.NewCLI});
    const auto bundles = TopEntries(bundle, {d.OldApp, d.NewApp});
    auto recovered = scene.Recovered();
    base::Status done = c.kept ? recovered.Commit() : recovered.Restore();
    // Commit follows only a Restore that worked. After a failed one its error has to survive, and
    // a cleanup would remove the snapshot still needed for another attempt.
    if (!c.kept && done) done = recovered.Commit();
    if (c.want.empty()) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.want);  // the code alone, no cause
      // Compared only when the recovery was stopped, because a Commit that runs through removes
      // the snapshot.
      EXPECT_EQ(testing::TreeChanges(snapshot, testing::DiskTree({d.SnapshotPath})), "");
    }
    EXPECT_EQ(testing::TreeChanges(planted, testing::DiskTree({c.planted})), "");
    ExpectOnlyKnownArtifactsMoved(commands, TopEntries(command, {d.OldCLI, d.NewCLI}), command);
    ExpectOnlyKnownArtifactsMoved(bundles, TopEntries(bundle, {d.OldApp, d.NewApp}), bundle);
  });
}

// A file or a bundle of `owner`'s in place of whatever is under the path.
void PlantFile(const std::string& path, uid_t owner = 0) {
  // Clears the name first, as it may already hold one of the update's own entries.
  fs::remove_all(path);
  ASSERT_TRUE(base::WriteFileAtomic(path, "planted", {.mode = 0755}));
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// Content that matches no recorded fingerprint. Each of the entries is given the owner explicitly,
// so that in the user's folder the bundle belongs entirely to them.
void PlantBundle(const std::string& path, uid_t owner = 0) {
  fs::remove_all(path);
  ASSERT_TRUE(base::MkdirAll(path + "/Contents", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path + "/Contents/Info.plist", "planted", {.mode = 0644}));
  for (const std::string& inner : {path, path + "/Contents", path + "/Contents/Info.plist"}) {
    ASSERT_EQ(::lchown(inner.c_str(), owner, owner), 0);
  }
}

// Every name of the Guardian's beside the command and the bundle, by root in the system folders
// and by the console user in their own "~/Applications": the undoing stops at the names it
// looks at, the cleanup at every side name and every name being removed, and an installed
// command or bundle that is not the update's is never touched by the cleanup of a kept update.
TEST(RecoveredUpdateTest, AnUnknownArtifactUnderEachOfTheGuardiansNamesIsLeftAlone) {
  const std::string restore_failed = "update_restore_failed";
  const std::string cleanup_failed = "update_cleanup_failed";
  std::vector<plantCase> cases;
  // One folder with the names an update uses in it. Bare names are stored so that a row can join
  // them to the folder and add the cleanup suffix.
  struct folderNames {
    std::string folder;
    std::string installed;
    std::string stage;                 // not looked at by the undoing
    std::vector<std::string> others;   // the restore and discard names it looks at
    std::function<void(const std::string&)> plant;
    sceneOptions options;
  };
  const std::vector<folderNames> folders = {
      {"/usr/local/bin", "trelm", Side(".trelm-update-"),
       {Side(".trelm-update-", ".restore"), Side(".trelm-update-", ".restore-recovery"),
        Side(".trelm-update-", ".discard-recovery")},
       [](const std::string& path) { PlantFile(path); }, {}},
      {"/Applications", "Trelm.app", Side(".Trelm.app.update-"),
       {Side(".Trelm.app.previous-"), Side(".Trelm.app.restore-"), Side(".Trelm.app.discard-")},
       [](const std::string& path) { PlantBundle(path); }, {}},
      {"/Users/alice/Applications", "Trelm.app", Side(".Trelm.app.update-"),
       {Side(".Trelm.app.previous-"), Side(".Trelm.app.restore-"), Side(".Trelm.app.discard-")},
       [](const std::string& path) { PlantBundle(path, kUserID); }, {.user_app = true}},
  };
  for (const auto& f : folders) {
    // The plant function and the path are captured by value, because the cases run after the loop
    // variables and the row's locals are gone.
    const auto row = [&](const std::string& name, bool kept, std::string want) {
      const std::string path = f.folder + "/" + name;
      cases.push_back({.name = path, .planted = path, .plant = [plant = f.plant, path] { plant(path); }, .kept = kept,
                       .want = std::move(want), .options = f.options});
    };
    // Each folder gives 14 rows: 2 for the installed name, 3 for the stage name and 3 for each of
    // its three other names, so 42 cases in all. The stage name stops an undo only at Commit,
    // hence the cleanup code, and cleanup names are tried with Commit alone.
    row(f.installed, false, restore_failed);
    row(f.installed, true, "");
    row(f.stage, false, cleanup_failed);
    row(f.stage, true, cleanup_failed);
    row(f.stage + ".guardian-cleanup", true, cleanup_failed);
    for (const auto& other : f.others) {
      row(other, false, restore_failed);
      row(other, true, cleanup_failed);
      row(other + ".guardian-cleanup", true, cleanup_failed);
    }
  }
  for (const auto& c : cases) ExpectPlantLeftAlone(c);
}

// Unknown content where the Guardian's own artifacts lie, and records that do not fit the
// snapshot: each stops the recovery with its code and stays exactly as it was.
TEST(RecoveredUpdateTest, UnknownArtifactsStopTheWork) {
  const std::string snapshot = SystemPaths().Snapshots + "/" + kTx;
  const std::string restore_failed = "update_restore_failed";
  const std::string cleanup_failed = "update_cleanup_failed";
  // A row that does not say otherwise is an undo after activation over an existing install.
  const std::vector<plantCase> cases = {
      {.name = "a file added to the installed bundle",
       .planted = kApp,
       .plant = [] { ASSERT_TRUE(base::WriteFileAtomic(kApp + "/Contents/x", "planted")); },
       .want = restore_failed},
      {.name = "a file added to the previous bundle",
       .planted = Side("/Applications/.Trelm.app.previous-"),
       .plant = [] { ASSERT_TRUE(base::WriteFileAtomic(Side("/Applications/.Trelm.app.previous-", "/Contents/x"), "planted")); },
       .want = restore_failed},
      {.name = "a restore copy replaced after its identity was recorded",
       .planted = Side("/usr/local/bin/.trelm-update-", ".restore-recovery"),
       .plant =
           [] {
             const std::string copy = Side("/usr/local/bin/.trelm-update-", ".restore-recovery");
             ASSERT_TRUE(base::WriteFileAtomic(copy, "first", {.mode = 0755}));
             const int bin = ::open("/usr/local/bin", O_RDONLY | O_DIRECTORY);
             const int staging = ::open((SystemPaths().Staging + "/" + kTx).c_str(), O_RDONLY | O_DIRECTORY);
             // Records the identity of the first file in the transaction's staging folder, where
             // its marks are kept.
             ASSERT_TRUE(markEntry(staging, bin, Side(".trelm-update-", ".restore-recovery")));
             ::close(bin);
             ::close(staging);
             // The name now has a mark, but the mark belongs to the earlier file. It must not
             // vouch for whatever lies under that name now.
             ASSERT_TRUE(base::WriteFileAtomic(copy, "planted", {.mode = 0755}));
           },
       .want = restore_failed},
      {.name = "an altered snapshot of the command",
       .planted = snapshot + "/trelm",
       .plant = [snapshot] { ASSERT_TRUE(base::WriteFileAtomic(snapshot + "/trelm", "altered", {.mode = 0755})); },
       .want = restore_failed},
      {.name = "a snapshot of the command with another mode",
       .planted = snapshot + "/trelm",
       .plant = [snapshot] { ASSERT_EQ(::chmod((snapshot + "/trelm").c_str(), 0700), 0); },
       .want = restore_failed},
      {.name = "an altered snapshot of the bundle",
       .planted = snapshot + "/Trelm.app",
       .plant =
           [snapshot] {
             // Only a file deep inside the bundle changes, so the check has to cover the bundle's
             // contents and not just its top folder.
             ASSERT_TRUE(base::WriteFileAtomic(snapshot + "/Trelm.app/Contents/Info.plist", "altered", {.mode = 0644}));
           },
       .want = restore_failed},
      {.name = "a snapshot folder open to others",
       .planted = snapshot,
       .plant = [snapshot] { ASSERT_EQ(::chmod(snapshot.c_str(), 0755), 0); },
       .want = restore_failed},
      {.name = "a snapshot without its bundle",
       .planted = snapshot,
       .plant = [snapshot] { fs::remove_all(snapshot + "/Trelm.app"); },
       .want = restore_failed},
      {.name = "a snapshot with a command there never was",
       .planted = snapshot + "/trelm",
       .plant = [snapshot] { ASSERT_TRUE(base::WriteFileAtomic(snapshot + "/trelm", "planted")); },
       .want = restore_failed,
       .options = {.old_installed = false}},
      {.name = "a restore copy of a command there never was",
       .planted = Side("/usr/local/bin/.trelm-update-", ".restore"),
       .plant = [] { PlantFile(Side("/usr/local/bin/.trelm-update-", ".restore")); },
       .kept = true,
       .want = cleanup_failed,
       .options = {.old_installed = false}},
      {.name = "the previous bundle under its cleanup name beside the original",
       .planted = Side("/Applications/.Trelm.app.previous-", ".guardian-cleanup"),
       .plant =
           [] {
             // Both the previous name and its cleanup name are taken, which an interrupted rename
             // cannot produce. With only the cleanup name present, Commit finishes the removal
             // instead.
             fs::copy(Side("/Applications/.Trelm.app.previous-"),
                      Side("/Applications/.Trelm.app.previous-", ".guardian-cleanup"), fs::copy_options::recursive);
           },
       .kept = true,
       .want = cleanup_failed},
      {.name = "an unknown staged launcher before activation",
       .planted = Side("/usr/local/bin/.trelm-update-"),
       .plant = [] { PlantFile(Side("/usr/local/bin/.trelm-update-")); },
       .want = cleanup_failed,
       .activate = false},
  };
  for (const auto& c : cases) ExpectPlantLeftAlone(c);
}

TEST(RecoveredUpdateTest, CommitFinishesAnInterruptedRemoval) {
  InScene({}, [](updateScene& scene) {
    scene.ActivateAndCrash();
    // Puts the disk where a Commit would leave it if it died between moving the bundle to its
    // cleanup name and deleting it.
    fs::rename(Side("/Applications/.Trelm.app.previous-"), Side("/Applications/.Trelm.app.previous-", ".guardian-cleanup"));
    ASSERT_EQ(CodeOf(scene.Recovered().Commit()), "");
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"});
  });
}

TEST(RecoveredUpdateTest, RestoredBundleCarriesTheSnapshotModesUnderAnyMask) {
  InScene({}, [](updateScene& scene) {
    scene.ActivateAndCrash();
    // The previous bundle gone: the restore has to copy the bundle out of the snapshot.
    fs::remove_all(Side("/Applications/.Trelm.app.previous-"));
    // Under this mask a folder created with 0755 ends up as 0700, so the copy has to set its modes
    // explicitly. The mask belongs to the whole process and is put back before any assertion can
    // leave the test.
    const mode_t mask = ::umask(077);
    const base::Status restored = scene.Recovered().Restore();
    ::umask(mask);
    ASSERT_EQ(CodeOf(restored), "");
    EXPECT_EQ(Of(kApp), scene.descriptor().OldApp);
    EXPECT_EQ(fs::status(kApp + "/Contents/Resources").permissions(), fs::perms(0755));
  });
}

// Empties the folders but keeps them, as they are the mount points. This lets a kill loop build a
// new scene for each step inside one set of mounts.
void WipeMounts() {
  for (const char* top : {"/usr/local/bin", "/Applications", "/var/lib/trelm"}) {
    for (const auto& entry : fs::directory_iterator(top)) fs::remove_all(entry.path());
  }
}

// The old install exactly (none for a first install), and nothing of the update left.
void ExpectOldInstall(const updateRecoveryDescriptor& d, int kill_at) {
  EXPECT_EQ(Current(), "0.5.21") << kill_at;
  // On a first install there is nothing to fingerprint; the exact listings below then require both
  // folders to be empty.
  if (d.HadCLI) {
    EXPECT_EQ(Of(kCLI), d.OldCLI) << kill_at;
  }
  if (d.HadApp) {
    EXPECT_EQ(Of(kApp), d.OldApp) << kill_at;
  }
  EXPECT_EQ(Names("/usr/local/bin"), d.HadCLI ? std::vector<std::string>{"trelm"} : std::vector<std::string>{})
      << kill_at;
  EXPECT_EQ(Names("/Applications"), d.HadApp ? std::vector<std::string>{"Trelm.app"} : std::vector<std::string>{})
      << kill_at;
  EXPECT_TRUE(Names(SystemPaths().Snapshots).empty()) << kill_at;
  EXPECT_TRUE(Names(SystemPaths().Staging).empty()) << kill_at;
}

// A hand-over killed anywhere in activation, rollback or cleanup, then a fresh recovery from
// the descriptor alone: undone (Restore, Commit) while the rollback was not finished, cleaned
// up (Commit) once it was. A copy or removal the rollback itself was making when it died is
// its own, and the recovery finishes it rather than stopping at remains it cannot trust.
TEST(RecoveredUpdateTest, EveryCrashOfTheSwapRecoversToTheOldInstall) {
  e2e::InPrivateMounts({"/usr/local/bin", "/Applications", "/var/lib/trelm"}, [] {
    for (const bool old_installed : {true, false}) {
      SCOPED_TRACE(old_installed ? "over an install" : "first install");
      int crashes = 0;
      // n is the step at which the run is killed. The loop ends with the first run that is not
      // killed, so the upper limit only guards against looping without end.
      for (int n = 1; n < 10'000; ++n) {
        WipeMounts();
        updateScene scene;
        scene.Build({.old_installed = old_installed});
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const updateRecoveryDescriptor d = scene.descriptor();
        auto& tx = scene.transaction();
        // Activation, rollback and cleanup run in this order, and the letter returned tells which
        // of them was cut short; no letter means that all of them finished.
        const auto killed = testing::KilledAt(
            n, {{'a', [&] { return tx.Activate() && runtimedir::SwitchCurrent(kRuntime, "0.5.22"); }},
                {'r', [&] { return runtimedir::SwitchCurrent(kRuntime, "0.5.21") && tx.Restore(); }},
                {'c', [&] { return static_cast<bool>(tx.Commit()); }}});
        scene.Crash();
        // Without a kill the transaction has undone and cleaned up by itself, and its result has
        // to meet the same standard as a recovery's.
        if (!killed) {
          ExpectOldInstall(d, n);
          break;
        }
        ++crashes;
        recoveredMacOSUpdate recovered(d);
        // A crash in 'c' comes after the rollback was complete, so only the cleanup is left to
        // finish. After 'a' or 'r' the old install still has to be brought back first.
        if (*killed != 'c') {
          ASSERT_EQ(CodeOf(recovered.Restore()), "") << "crash at " << n << " in " << *killed;
        }
        ASSERT_EQ(CodeOf(recovered.Commit()), "") << "crash at " << n << " in " << *killed;
        ExpectOldInstall(d, n);
      }
      // If the kills never took effect, the first pass would break out with a count of 0 and the
      // test would prove nothing; this floor catches that.
      EXPECT_GT(crashes, 20);
    }
  });
}

// The recovery's own Restore and Commit killed at each of their steps, then run again; with
// the previous bundle kept, and gone so that the bundle is copied out of the snapshot. Every
// copy and removal it cuts short is its own and is recognised as such, so it always converges.
TEST(RecoveredUpdateTest, RecoveryKilledAtEachStepStillConverges) {
  e2e::InPrivateMounts({"/usr/local/bin", "/Applications", "/var/lib/trelm"}, [] {
    for (const bool copy_bundle : {false, true}) {
      SCOPED_TRACE(copy_bundle ? "bundle copied from the snapshot" : "previous bundle moved back");
      int crashes = 0;
      for (int n = 1; n < 10'000; ++n) {
        WipeMounts();
        updateScene scene;
        scene.Build({});
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        scene.ActivateAndCrash();
        // Without the previous bundle there is nothing to move back, which forces the longer way
        // of copying from the snapshot and adds its steps to those that can be killed.
        if (copy_bundle) fs::remove_all(Side("/Applications/.Trelm.app.previous-"));
        const updateRecoveryDescriptor d = scene.descriptor();
        // Each phase makes its own object, so Commit cannot lean on anything Restore remembered
        // and has to read the state from the disk.
        const auto killed =
            testing::KilledAt(n, {{'r', [&] { return static_cast<bool>(recoveredMacOSUpdate(d).Restore()); }},
                                  {'c', [&] { return static_cast<bool>(recoveredMacOSUpdate(d).Commit()); }}});
        if (!killed) {
          ExpectOldInstall(d, n);
          break;
        }
        ++crashes;
        recoveredMacOSUpdate recovered(d);
        // A kill in 'c' means that Restore had already returned, so the second attempt starts at
        // the cleanup.
        if (*killed == 'r') {
          ASSERT_EQ(CodeOf(recovered.Restore()), "") << "crash at " << n;
        }
        ASSERT_EQ(CodeOf(recovered.Commit()), "") << "crash at " << n << " in " << *killed;
        ExpectOldInstall(d, n);
      }
      EXPECT_GT(crashes, 10);
    }
  });
}

// Only a version whose runtime link, command and bundle all agree counts as installed.
TEST(RecoveredUpdateTest, InstalledVersionNeedsTheLinkAndBothFingerprints) {
  InScene({}, [](updateScene& scene) {
    EXPECT_EQ(scene.Recovered().installedUpdateVersion(), "0.5.21");
    scene.ActivateAndCrash();
    EXPECT_EQ(scene.Recovered().installedUpdateVersion(), "0.5.22");
    // The link names the old version while the command and the bundle are still the new ones, so
    // no version fits all three.
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRuntime, "0.5.21"));
    EXPECT_EQ(scene.Recovered().installedUpdateVersion(), std::nullopt);
    // Puts the link right again, so that the edited launcher is the only thing that disagrees in
    // the last check.
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRuntime, "0.5.22"));
    ASSERT_TRUE(base::WriteFileAtomic(kCLI, "edited launcher", {.mode = 0755}));
    EXPECT_EQ(scene.Recovered().installedUpdateVersion(), std::nullopt);
  });
}

// Needs no private mounts: the answers are put together from the descriptor's fields, and the
// paths named here need not exist.
TEST(RecoveredUpdateTest, CoreExecutables) {
  updateRecoveryDescriptor d;
  d.GuardianProtocol = 3;
  d.SnapshotPath = "/s";
  recoveredMacOSUpdate older(d);
  EXPECT_EQ(older.CoreExecutable(), "");
  EXPECT_EQ(older.PreviousCoreExecutable(), "");
  EXPECT_FALSE(older.runtimeCurrentTarget().set);
  EXPECT_EQ(older.RequiredGuardianProtocol(), 3);
  EXPECT_EQ(older.SnapshotPath(), "/s");
  // The object above holds its own copy of the descriptor, so filling in more fields here does not
  // change it. The root, the version and "trelm" are joined, which gives "/rt/0.5.22/trelm" for
  // the new core.
  d.RuntimeRoot = "/rt";
  d.FromRuntimeVersion = "0.5.21";
  d.ToRuntimeVersion = "0.5.22";
  recoveredMacOSUpdate runtime(d);
  EXPECT_EQ(runtime.CoreExecutable(), "/rt/0.5.22/trelm");
  EXPECT_EQ(runtime.PreviousCoreExecutable(), "/rt/0.5.21/trelm");
  EXPECT_EQ(runtime.runtimeCurrentTarget().version, "0.5.22");
}

}  // namespace
}  // namespace trelm::guardian
