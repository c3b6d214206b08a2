// Crashes while an update is prepared and bound to the barrier, before the hand-over's first
// journal write: the real preparer runs on a unified install in a child process that a tracer
// kills (SIGKILL) just before its Nth system call that changes the disk, for every N until it
// runs through. Nothing the machine runs may have changed, the recovery descriptor is either
// absent or whole, and since no journal names the update the next start-up's sweep brings the
// machine back to exactly the old install with nothing of the update left beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "e2e/private_mounts.h"
#include "guardian/update/fingerprint.h"
#include "guardian/update/known_artifacts.h"
#include "guardian/update/macos_preparer.h"
#include "guardian/update/runtime_version_mark.h"
#include "guardian/update/test_crash_tracer.h"
#include "guardian/update/test_disk_tree.h"
#include "guardian/update/test_package.h"
#include "guardian/update/update_error.h"
#include "install/darwin_open.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;

const std::string kTx = "20261217T110000-0.5.22";
const std::string kCLI = "/usr/local/bin/trelm";
const std::string kApp = "/Applications/Trelm.app";
const BarrierContext kBarrier{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.7/32"}};

Paths SystemPaths() {
  return {.Staging = "/var/lib/trelm/update/staging", .Snapshots = "/var/lib/trelm/update/snapshots"};
}
std::string Staging() { return SystemPaths().Staging + "/" + kTx; }

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void Wipe() {
  for (const char* top : {"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Library"}) {
    for (const auto& entry : fs::directory_iterator(top)) fs::remove_all(entry.path());
  }
}

// A unified install of 0.5.21 and the staged package of 0.5.22, as the hand-over finds them.
void InstallOldAndStage(const std::string& package) {
  ASSERT_TRUE(base::MkdirAll(SystemPaths().Snapshots, 0700));
  ASSERT_TRUE(base::MkdirAll(Staging(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Staging() + "/package.tgz", package, {.mode = 0600}));
  const std::string cli = "main program 0.5.21";
  const release::Info info{.SchemaVersion = release::SchemaVersion,
                           .Version = "0.5.21",
                           .Platform = "darwin/amd64",
                           .Assets = {{"trelm-cli", base::Sha256Hex(cli)}}};
  ASSERT_TRUE(runtimedir::InstallVersion(kSystemRuntimeRoot, {.CLI = cli, .Info = info}));
  ASSERT_TRUE(runtimedir::SwitchCurrent(kSystemRuntimeRoot, "0.5.21"));
  ASSERT_TRUE(base::WriteFileAtomic(kCLI, "launcher 0.5.21", {.mode = 0755}));
  ASSERT_TRUE(base::MkdirAll(kApp + "/Contents/MacOS", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(kApp + "/Contents/Info.plist", "<plist/>", {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(kApp + "/Contents/MacOS/TrelmMenu", "menu 0.5.21", {.mode = 0755}));
}

// What the machine runs: the runtime link's version and the command's and bundle's fingerprints.
std::string Running() {
  auto current = runtimedir::Current(kSystemRuntimeRoot);
  auto cli = fingerprintArtifact(kCLI);
  auto app = fingerprintArtifact(kApp);
  if (!current || !cli || !app) return "incomplete";
  return current->Info.Version + " " + cli->SHA256 + " " + app->SHA256;
}

// The journal the hand-over writes right after the binding.
Transaction JournalOf(const std::string& package) {
  return {.TransactionID = kTx,
          .FromVersion = "0.5.21",
          .ToVersion = "0.5.22",
          .Phase = kPhasePrepared,
          .AssetDigest = base::Sha256Hex(package),
          .SnapshotPath = SystemPaths().Snapshots + "/" + kTx};
}

std::string CodeOf(const base::Status& status) {
  if (status) return "";
  return updateErrorCode(status.error()).value_or(status.error().message());
}

// The machine runs the old install and nothing of the update is left beside it but the
// runtime versions named.
void ExpectOnlyTheOldInstall(const std::string& running, const std::vector<std::string>& versions,
                             const std::string& when) {
  EXPECT_EQ(Running(), running) << when;
  EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"}) << when;
  EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"}) << when;
  std::vector<std::string> runtime = versions;
  runtime.push_back("current");
  EXPECT_EQ(Names(kSystemRuntimeRoot), runtime) << when;
  EXPECT_EQ(Names(SystemPaths().Snapshots), std::vector<std::string>{}) << when;
  EXPECT_EQ(Names(SystemPaths().Staging), std::vector<std::string>{}) << when;
}

guardianapi::UpdateRequest RequestFor(const std::string& package) {
  return {.TransactionID = kTx,
          .FromVersion = "0.5.21",
          .ToVersion = "0.5.22",
          .AssetSHA256 = base::Sha256Hex(package),
          .PackagePath = Staging() + "/package.tgz"};
}

// The start-up recovery's sweep when it finds no journal.
void SweepAsTheStartUpDoes() { macOSUpdatePreparer().SweepUnjournaledUpdates(SystemPaths()); }

TEST(PreparedUpdateCrashTest, EveryCrashWhilePreparingOrBindingLeavesTheRunningInstallAlone) {
  e2e::InPrivateMounts({"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Library"}, [] {
    const std::string package = testing::MacOSPackageOf("0.5.22");
    const guardianapi::UpdateRequest request = RequestFor(package);
    std::set<char> killed_in;
    int recovered = 0;
    int crashes = 0;
    for (int n = 1; n < 10'000; ++n) {
      Wipe();
      ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(package));
      const std::string running = Running();
      ASSERT_NE(running, "incomplete");
      std::unique_ptr<PreparedUpdate> prepared;
      const auto killed =
          testing::KilledAt(n, {{'p',
                        [&] {
                          auto made = macOSUpdatePreparer("", testing::ChecksTestedElsewhere()).Prepare(base::Context::Background(), request, package,
                                                                    SystemPaths());
                          if (made) prepared = std::move(*made);
                          return made.has_value();
                        }},
                       {'b', [&] { return static_cast<bool>(prepared->BindBarrierContext(kBarrier)); }}});
      const std::string when = "crash at " + std::to_string(n) + " in " + std::string(1, killed.value_or('-'));
      if (killed) {
        killed_in.insert(*killed);
        ++crashes;
      }
      EXPECT_EQ(Running(), running) << when;

      // The descriptor is absent, or whole and bound.
      auto rebuilt = macOSUpdatePreparer().Recover(base::Context::Background(), JournalOf(package), SystemPaths());
      if (rebuilt) {
        ++recovered;
        EXPECT_EQ(rebuilt->barrier, kBarrier) << when;
      } else {
        ASSERT_TRUE(killed) << "the binding ran through but wrote no descriptor";
        EXPECT_EQ(updateErrorCode(rebuilt.error()).value_or(rebuilt.error().message()),
                  "update_recovery_metadata_failed")
            << when;
      }
      if (!killed) {
        // An update rebuilt from the descriptor undoes and ends cleanly.
        ASSERT_TRUE(rebuilt);
        ASSERT_EQ(CodeOf(rebuilt->update->Restore()), "") << when;
        ASSERT_EQ(CodeOf(rebuilt->update->Commit()), "") << when;
        // A restored update keeps both of its versions.
        ExpectOnlyTheOldInstall(running, {"0.5.21", "0.5.22"}, when);
        break;
      }
      // No journal was ever written, so the next start-up only sweeps.
      SweepAsTheStartUpDoes();
      ExpectOnlyTheOldInstall(running, {"0.5.21"}, when);
    }
    std::printf("%d crashes, %d of them with a whole descriptor left, each swept to the old install\n", crashes,
                recovered - 1);
    EXPECT_TRUE(killed_in.contains('p'));
    EXPECT_TRUE(killed_in.contains('b'));
    // The run that went through, and the crashes after the descriptor's rename.
    EXPECT_GE(recovered, 2);
  });
}

constexpr uid_t kOtherUser = 501;

void PlantFile(const std::string& path, std::string_view bytes) {
  fs::remove_all(path);
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes, {.mode = 0755}));
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
}

void PlantFolder(const std::string& path, bool with_file) {
  fs::remove_all(path);
  ASSERT_TRUE(base::MkdirAll(path, 0755));
  if (with_file) {
    ASSERT_TRUE(base::WriteFileAtomic(path + "/Info.plist", "<planted/>", {.mode = 0644}));
  }
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
}

// What the sweep is told by marks that do not fit what is there now: an entry swapped in under
// a side name the transaction marked, an empty entry of another owner under a pending mark, a
// link, a runtime note naming the running version and a snapshot folder that is not private.
TEST(PreparedUpdateCrashTest, TheSweepLeavesWhatSomeoneElsePlantedUnderTheUpdatesNames) {
  e2e::InPrivateMounts({"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Library"}, [] {
    const std::string package = testing::MacOSPackageOf("0.5.22");
    const std::string cli_stage = "/usr/local/bin/.trelm-update-" + kTx;
    const std::string app_stage = "/Applications/.Trelm.app.update-" + kTx;
    const std::string snapshot = SystemPaths().Snapshots + "/" + kTx;
    struct Case {
      std::string name;
      std::string planted;
      std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"another file under the launcher's side name", cli_stage, [&] { PlantFile(cli_stage, "planted launcher"); }},
        {"another user's bundle under the bundle's side name", app_stage, [&] { PlantFolder(app_stage, true); }},
        {"a link under the launcher's side name", cli_stage,
         [&] {
           fs::remove(cli_stage);
           fs::create_symlink(kCLI, cli_stage);
         }},
        {"another user's empty folder under a pending mark", app_stage,
         [&] {
           fs::remove_all(app_stage);
           auto staging = install::openDarwinAbsoluteDir(Staging());
           ASSERT_TRUE(staging);
           ASSERT_TRUE(markPending(staging->fd, ".Trelm.app.update-" + kTx));
           ::close(staging->fd);
           PlantFolder(app_stage, false);
         }},
        {"a runtime note naming the running version", std::string(kSystemRuntimeRoot) + "/0.5.21",
         [&] { markRuntimeVersion(SystemPaths().Staging, kTx, "0.5.21"); }},
        {"a snapshot folder open to others", snapshot, [&] { ASSERT_EQ(::chmod(snapshot.c_str(), 0755), 0); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Wipe();
      ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(package));
      const std::string running = Running();
      ASSERT_TRUE(macOSUpdatePreparer("", testing::ChecksTestedElsewhere()).Prepare(base::Context::Background(), RequestFor(package), package,
                                                SystemPaths()));
      ASSERT_NO_FATAL_FAILURE(c.plant());
      const testing::diskTree planted = testing::DiskTree({c.planted});
      SweepAsTheStartUpDoes();
      EXPECT_EQ(testing::TreeChanges(planted, testing::DiskTree({c.planted})), "");
      EXPECT_EQ(Running(), running);
      // What is provably the update's own still goes.
      EXPECT_EQ(fs::exists(fs::symlink_status(Staging())), false);
      for (const std::string& ours : {cli_stage, app_stage, snapshot}) {
        if (ours != c.planted) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(ours))) << ours;
        }
      }
    }
  });
}

}  // namespace
}  // namespace trelm::guardian
