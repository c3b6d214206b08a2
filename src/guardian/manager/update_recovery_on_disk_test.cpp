// The real hand-over and the real start-up recovery over the real store, the real macOS
// preparer and a unified install in a private mount namespace; only the Core, the barrier and
// DNS are faked. The hand-over is killed at every system call that changes the disk (the
// runtime link's, the journal's and the install transaction's alike), and a fresh Manager then
// recovers from nothing but what the journal, the receipt and the recovery descriptor on disk
// say. It must end at exactly the old install, or at the new one once the journal says the
// update was committed, with nothing of the update left beside it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "e2e/private_mounts.h"
#include "guardian/manager/update_fakes.h"
#include "guardian/update/fingerprint.h"
#include "guardian/update/macos_preparer.h"
#include "guardian/update/test_crash_tracer.h"
#include "guardian/update/test_disk_tree.h"
#include "guardian/update/test_package.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUpdateID = "20261217T120000-v0.5.22";
const std::string kCLI = "/usr/local/bin/trelm";
const std::string kApp = "/Applications/Trelm.app";
const std::vector<std::string> kMounts = {"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Library"};

std::string Staging() { return DefaultPaths().Staging + "/" + kUpdateID; }

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A unified install of the running version and the staged package of the next, as the
// update command leaves them for the Guardian.
void InstallOldAndStage(const std::string& package) {
  for (const auto& top : kMounts) {
    for (const auto& entry : fs::directory_iterator(top)) fs::remove_all(entry.path());
  }
  const std::string cli = std::string("main program ") + kCoreVersion;
  const release::Info info{.SchemaVersion = release::SchemaVersion,
                           .Version = kCoreVersion,
                           .Platform = "darwin/amd64",
                           .Assets = {{"trelm-cli", base::Sha256Hex(cli)}}};
  ASSERT_TRUE(runtimedir::InstallVersion(kSystemRuntimeRoot, {.CLI = cli, .Info = info}));
  ASSERT_TRUE(runtimedir::SwitchCurrent(kSystemRuntimeRoot, kCoreVersion));
  ASSERT_TRUE(base::WriteFileAtomic(kCLI, std::string("launcher ") + kCoreVersion, {.mode = 0755}));
  ASSERT_TRUE(base::MkdirAll(kApp + "/Contents/MacOS", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(kApp + "/Contents/Info.plist", "<plist/>", {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(kApp + "/Contents/MacOS/TrelmMenu", "menu", {.mode = 0755}));
  ASSERT_TRUE(base::MkdirAll(DefaultPaths().Snapshots, 0700));
  ASSERT_TRUE(base::MkdirAll(Staging(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Staging() + "/package.tgz", package, {.mode = 0600}));
}

// What the machine runs: the runtime link's version and the command's and bundle's fingerprints.
std::string Running() {
  auto current = runtimedir::Current(kSystemRuntimeRoot);
  auto cli = fingerprintArtifact(kCLI);
  auto app = fingerprintArtifact(kApp);
  if (!current || !cli || !app) return "incomplete";
  return current->Info.Version + " " + cli->SHA256 + " " + app->SHA256;
}

// A crash inside the runtime link's switch: the new link made, not yet renamed over `current`.
bool InsideTheLinkSwitch() {
  std::error_code missing;
  return fs::is_symlink(fs::symlink_status(std::string(kSystemRuntimeRoot) + "/.current-next", missing));
}

// The end a recovery owes: the new version once the journal, or the receipt that outlived it,
// says the update was committed; the old one otherwise.
bool CommittedOnDisk() {
  Store store(DefaultPaths());
  auto journal = store.LoadTransaction();
  if (journal && *journal) {
    auto parsed = TransactionFromJson(**journal);
    return parsed && parsed->Phase == kPhaseCommitted;
  }
  auto receipt = store.LoadReceipt();
  if (!receipt || !*receipt) return false;
  auto parsed = ReceiptFromJson(**receipt);
  return parsed && parsed->TransactionID == kUpdateID && parsed->Outcome == kPhaseCommitted;
}

std::string CodeOf(const base::Status& status) {
  if (status) return "ok";
  return updateErrorCode(status.error()).value_or(status.error().message());
}

enum class ending { committed, rolledBack };

class UpdateRecoveryOnDiskTest : public ManagerFixture {
 public:
  // Fresh fakes and a Manager over the real store and preparer, as a Guardian starts.
  void Start() {
    probe.reset();
    manager.reset();
    calls.Clear();
    runner = std::make_shared<FakeRunner>(calls);
    health = std::make_shared<FakeHealth>();
    barrier = std::make_shared<FakeBarrier>(calls);
    dns = std::make_shared<FakeDNS>(calls);
    reporter = std::make_shared<FakeReporter>();
    updates = std::make_shared<ScriptedUpdateStore>(DefaultPaths());
    ManagerOptions options = Options();
    options.Store = updates;
    options.UpdatePreparer = std::make_shared<macOSUpdatePreparer>("", ChecksTestedElsewhere());
    auto built = Manager::NewManager(options);
    ASSERT_TRUE(built.has_value());
    manager = *built;
    probe.emplace(*manager);
  }
  void Stop() {
    probe.reset();
    manager.reset();
  }
  // A Guardian protecting with Core 100 of the running version, scripted so that the
  // hand-over commits or, the new Core never becoming healthy, rolls back.
  bool StartProtected(ending end) {
    Start();
    runner->starts.push_back(CoreProcess(100));
    if (!manager->Up(Ctx(), {})) return false;
    runner->starts = {CoreProcess(101), CoreProcess(102)};
    if (end == ending::rolledBack) {
      health->results = {{HealthyState(100), base::Ok()}, {coreapi::RuntimeState{}, base::Fail(base::Error("exited"))}};
    }
    return true;
  }
  guardianapi::UpdateRequest Request() const {
    return {.TransactionID = kUpdateID,
            .FromVersion = kCoreVersion,
            .ToVersion = kToVersion,
            .AssetSHA256 = base::Sha256Hex(package),
            .PackagePath = Staging() + "/package.tgz"};
  }
  bool Update() { return static_cast<bool>(probe->update(Ctx(), Request()).status); }
  // The next Guardian's start-up: no Core left running, a fresh one to start.
  bool StartAfterCrash() {
    Start();
    runner->starts = {CoreProcess(300)};
    return manager != nullptr;
  }
  base::Status RecoverAsTheStartUpDoes() {
    StartAfterCrash();
    recoveryLogFrom = logs.Text().size();
    return manager->RecoverUpdateLocked(Ctx());
  }
  // What the last start-up logged, for a failure's message.
  std::string RecoveryLog() const { return logs.Text().substr(recoveryLogFrom); }
  // Killed while the new Core comes up: after the refreshed state of the running Core, the
  // new Core's wait is the second; the swap is complete and the journal says "activating".
  void DieStartingTheNewCore() {
    health->during_wait = [waits = std::make_shared<int>(0)] {
      if (++*waits == 2) ::kill(::getpid(), SIGKILL);
    };
  }
  // A hand-over that commits, cut short at the point `cut` scripts into the fakes once the
  // Guardian protects; returns the journal's phase it left.
  std::string InterruptedUpdate(const std::function<void()>& cut) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (StartProtected(ending::committed)) {
        cut();
        (void)Update();
      }
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    auto journal = Store(DefaultPaths()).LoadTransaction();
    if (!journal || !*journal) return "none";
    auto parsed = TransactionFromJson(**journal);
    return parsed ? parsed->Phase : "unreadable";
  }

  // What a run of the hand-over to its end leaves running.
  std::string RunningAfter(ending end) {
    InstallOldAndStage(package);
    EXPECT_EQ(testing::KilledAt(INT_MAX, [&] { return StartProtected(end); }, {{'u', [&] { return Update(); }}}),
              std::nullopt);
    return Running();
  }

  // Recovered: the journal settled, `running` runs, and no side entry, snapshot or staging
  // folder is left.
  void ExpectSettledAt(const std::string& running, const std::string& when) {
    EXPECT_EQ(Running(), running) << when;
    EXPECT_FALSE(fs::exists(DefaultPaths().Transaction)) << when;
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"}) << when;
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"}) << when;
    EXPECT_EQ(Names(DefaultPaths().Snapshots), std::vector<std::string>{}) << when;
    EXPECT_EQ(Names(DefaultPaths().Staging), std::vector<std::string>{}) << when;
    for (const auto& name : Names(kSystemRuntimeRoot)) {
      EXPECT_TRUE(name == "current" || name == kCoreVersion || name == kToVersion) << name << " " << when;
    }
  }

  const std::string package = MacOSPackageOf(kToVersion);
  std::shared_ptr<ScriptedUpdateStore> updates;
  std::size_t recoveryLogFrom = 0;
};

// Every crash of a hand-over that commits: before the journal says "committed" the recovery
// rolls back to the old install, after it the recovery keeps the update and ends at the new one.
TEST_F(UpdateRecoveryOnDiskTest, EveryCrashOfAKeptUpdateEndsAtTheJournaledVersion) {
  e2e::InPrivateMounts(kMounts, [&] {
    const std::string new_install = RunningAfter(ending::committed);
    InstallOldAndStage(package);
    const std::string old_install = Running();
    ASSERT_NE(old_install, new_install);
    int kept = 0;
    int undone = 0;
    int in_link_switch = 0;
    for (int n = 1; n < 10'000; ++n) {
      ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(package));
      const auto killed =
          testing::KilledAt(n, [&] { return StartProtected(ending::committed); }, {{'u', [&] { return Update(); }}});
      const std::string when = "crash at " + std::to_string(n);
      if (!killed) {
        ExpectSettledAt(new_install, "uninterrupted");
        break;
      }
      const bool committed = CommittedOnDisk();
      (committed ? kept : undone)++;
      in_link_switch += InsideTheLinkSwitch();
      ASSERT_EQ(CodeOf(RecoverAsTheStartUpDoes()), "ok") << when << "\n" << RecoveryLog();
      ExpectSettledAt(committed ? new_install : old_install, when);
      Stop();
    }
    std::printf("%d crashes kept the update, %d undid it, %d inside the runtime link's switch\n", kept, undone,
                in_link_switch);
    EXPECT_GT(kept, 10);
    EXPECT_GT(undone, 100);
    EXPECT_GT(in_link_switch, 0);
  });
}

// Every crash of a hand-over whose new Core never becomes healthy: the activation, the
// rollback's restore and the closing cleanup are all cut short somewhere, and every recovery
// ends at the old install.
TEST_F(UpdateRecoveryOnDiskTest, EveryCrashOfARolledBackUpdateEndsAtTheOldInstall) {
  e2e::InPrivateMounts(kMounts, [&] {
    InstallOldAndStage(package);
    const std::string old_install = Running();
    int crashes = 0;
    int in_link_switch = 0;
    for (int n = 1; n < 10'000; ++n) {
      ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(package));
      const auto killed =
          testing::KilledAt(n, [&] { return StartProtected(ending::rolledBack); }, {{'u', [&] { return Update(); }}});
      const std::string when = "crash at " + std::to_string(n);
      if (!killed) {
        ExpectSettledAt(old_install, "uninterrupted");
        break;
      }
      ++crashes;
      in_link_switch += InsideTheLinkSwitch();
      EXPECT_FALSE(CommittedOnDisk()) << when;
      ASSERT_EQ(CodeOf(RecoverAsTheStartUpDoes()), "ok") << when << "\n" << RecoveryLog();
      ExpectSettledAt(old_install, when);
      Stop();
    }
    std::printf("%d crashes, %d inside the runtime link's switches, each recovered to the old install\n", crashes,
                in_link_switch);
    EXPECT_GT(crashes, 100);
    // The activation's switch and the rollback's.
    EXPECT_GE(in_link_switch, 2);
  });
}

// The start-up recovery itself killed at each of its own disk changes, from a hand-over that
// died right after the swap (rolled back) and one that died right after it journaled the
// commit (kept), then the next start-up: it finishes from what the first left and still ends
// at the journaled version.
TEST_F(UpdateRecoveryOnDiskTest, RecoveryKilledAtEachOfItsStepsStillConverges) {
  struct Case {
    std::string name;
    std::function<void(UpdateRecoveryOnDiskTest&)> cut;
    std::string phase;
    ending end;
  };
  const std::vector<Case> cases = {
      {"died starting the new Core", [](UpdateRecoveryOnDiskTest& t) { t.DieStartingTheNewCore(); }, kPhaseActivating,
       ending::rolledBack},
      {"died handing the barrier over",
       [](UpdateRecoveryOnDiskTest& t) { t.barrier->release_results = {base::Fail(base::Error("killed"))}; },
       kPhaseCommitted, ending::committed},
  };
  e2e::InPrivateMounts(kMounts, [&] {
    const std::string new_install = RunningAfter(ending::committed);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int crashes = 0;
      for (int m = 1; m < 10'000; ++m) {
        ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(package));
        const std::string old_install = Running();
        ASSERT_EQ(InterruptedUpdate([&] { c.cut(*this); }), c.phase);
        const auto killed = testing::KilledAt(m, [&] { return StartAfterCrash(); },
                                              {{'r', [&] { return static_cast<bool>(manager->RecoverUpdateLocked(Ctx())); }}});
        const std::string when = "recovery killed at " + std::to_string(m);
        ASSERT_EQ(CodeOf(RecoverAsTheStartUpDoes()), "ok") << when << "\n" << RecoveryLog();
        ExpectSettledAt(c.end == ending::committed ? new_install : old_install, when);
        Stop();
        if (!killed) break;
        ++crashes;
      }
      std::printf("%s: the recovery killed %d times\n", c.name.c_str(), crashes);
      EXPECT_GT(crashes, 10);
    }
  });
}

std::string Damaged(const std::string& path, const std::function<std::string(std::string)>& damage, mode_t mode = 0600) {
  const std::string text = damage(base::ReadFile(path).value_or(""));
  EXPECT_TRUE(base::WriteFileAtomic(path, text, {.mode = mode}));
  return text;
}

std::function<std::string(std::string)> WithField(const std::string& key, nlohmann::json value) {
  return [key, value](std::string text) {
    auto json = nlohmann::json::parse(text);
    json[key] = value;
    return json.dump();
  };
}

std::string Truncated(std::string text) { return text.substr(0, text.size() / 2); }
std::string NotJSON(std::string) { return "update"; }
std::string Trailing(std::string text) { return text + "{}"; }

// An update interrupted right after its swap, then its journal or its recovery descriptor
// damaged: the start-up refuses it with the code for what is damaged, and nothing on disk
// changes (names, modes, owners, inodes and bytes), however long the update waits for a person.
TEST_F(UpdateRecoveryOnDiskTest, DamagedJournalsAndDescriptorsAreRefusedAndChangeNothing) {
  const std::string journal = DefaultPaths().Transaction;
  const std::string descriptor = Staging() + "/guardian-recovery.json";
  struct Case {
    std::string name;
    std::string file;
    std::function<std::string(std::string)> damage;
    mode_t mode = 0600;
    std::string recover;  // the preparer's code when it rebuilds from the damaged descriptor
    std::string startup;
  };
  const std::string malformed = "update_journal_malformed";
  const std::string metadata = "update_recovery_metadata_failed";
  const std::vector<Case> cases = {
      {"truncated journal", journal, Truncated, 0600, "", malformed},
      {"journal not JSON", journal, NotJSON, 0600, "", malformed},
      {"journal with trailing data", journal, Trailing, 0600, "", malformed},
      {"journal in idle", journal, WithField("phase", "idle"), 0600, "", malformed},
      {"journal in no phase of an update", journal, WithField("phase", "paused"), 0600, "", malformed},
      {"journal with an unsafe last error", journal, WithField("last_error", "Update failed"), 0600, "", malformed},
      {"journal with a snapshot elsewhere", journal, WithField("snapshot_path", "/tmp/snapshot"), 0600, "", malformed},
      {"journal with an upper-case digest", journal,
       [](std::string text) {
         auto json = nlohmann::json::parse(text);
         std::string digest = json["asset_digest"];
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         json["asset_digest"] = digest;
         return json.dump();
       },
       0600, "", malformed},
      {"truncated descriptor", descriptor, Truncated, 0600, metadata, metadata},
      {"descriptor not JSON", descriptor, NotJSON, 0600, metadata, metadata},
      {"descriptor with trailing data", descriptor, Trailing, 0600, metadata, metadata},
      {"descriptor readable by others", descriptor, [](std::string text) { return text; }, 0644, metadata, metadata},
      {"descriptor with an unknown key", descriptor, WithField("note", 1), 0600, metadata, metadata},
      {"descriptor of a later schema", descriptor, WithField("schema_version", 2), 0600,
       "update_recovery_version_unsupported", metadata},
      {"descriptor of another package", descriptor, WithField("asset_digest", std::string(64, 'f')), 0600,
       "update_recovery_metadata_mismatch", metadata},
  };
  e2e::InPrivateMounts(kMounts, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(package));
      ASSERT_EQ(InterruptedUpdate([&] { DieStartingTheNewCore(); }), kPhaseActivating);
      const std::string bytes = Damaged(c.file, c.damage, c.mode);
      const auto before = DiskTree(kMounts);
      if (!c.recover.empty()) {
        auto loaded = Store(DefaultPaths()).LoadTransaction();
        ASSERT_TRUE(loaded && *loaded);
        auto rebuilt = macOSUpdatePreparer().Recover(Ctx(), TransactionFromJson(**loaded).value(), DefaultPaths());
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error().message(), c.recover);
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(CodeOf(RecoverAsTheStartUpDoes()), c.startup);
        EXPECT_EQ(manager->Status().LastError, c.startup);
        EXPECT_EQ(manager->Status().ProtectionState, "blocked");
      }
      EXPECT_EQ(TreeChanges(before, DiskTree(kMounts)), "");
      EXPECT_EQ(base::ReadFile(c.file).value_or(""), bytes);
      Stop();
    }
  });
}

// Requests and packages the hand-over refuses, each with its code, before it changes anything.
TEST_F(UpdateRecoveryOnDiskTest, BadRequestsAndPackagesAreRefusedAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(guardianapi::UpdateRequest&)> change;
    std::string staged;  // the package put in place of the good one; empty: the good one
    std::string want;
  };
  const std::string invalid = "update_metadata_invalid";
  const auto staged_digest = [](const std::string& bytes) {
    return [digest = base::Sha256Hex(bytes)](guardianapi::UpdateRequest& r) { r.AssetSHA256 = digest; };
  };
  const std::string garbage = "not a package at all";
  const std::string other_version = MacOSPackageOf("v0.5.23");
  const std::string bad_protocol = GzipTar({{"trelm-macos-amd64/guardian-update.json", R"({"guardian_protocol":0})"}});
  const std::vector<Case> cases = {
      {"transaction ID with a slash", [](auto& r) { r.TransactionID = "tx/1"; }, "", invalid},
      {"transaction ID climbing out", [](auto& r) { r.TransactionID = "../tx"; }, "", invalid},
      {"transaction ID of 129 characters", [](auto& r) { r.TransactionID = std::string(129, 't'); }, "", invalid},
      {"version with a blank", [](auto& r) { r.ToVersion = "v0.5 22"; }, "", invalid},
      {"relative package path", [](auto& r) { r.PackagePath = "package.tgz"; }, "", invalid},
      {"package outside its transaction", [](auto& r) { r.PackagePath = DefaultPaths().Staging + "/package.tgz"; }, "",
       "update_package_path_invalid"},
      {"digest of another package", [](auto& r) { r.AssetSHA256 = std::string(64, 'a'); }, "",
       "update_package_digest_mismatch"},
      {"bytes that are no package", staged_digest(garbage), garbage, "update_prepare_failed"},
      {"package of another version", staged_digest(other_version), other_version, "update_prepare_failed"},
      {"package needing protocol 0", staged_digest(bad_protocol), bad_protocol, "update_prepare_failed"},
  };
  e2e::InPrivateMounts(kMounts, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(InstallOldAndStage(c.staged.empty() ? package : c.staged));
      ASSERT_TRUE(StartProtected(ending::committed));
      guardianapi::UpdateRequest request = Request();
      c.change(request);
      const auto before = DiskTree(kMounts);
      EXPECT_EQ(CodeOf(probe->update(Ctx(), request).status), c.want);
      EXPECT_EQ(TreeChanges(before, DiskTree(kMounts)), "");
      EXPECT_EQ(manager->Status().ProtectionState, "protected");
      Stop();
    }
  });
}

}  // namespace
}  // namespace trelm::guardian::testing
