#include "guardian/update/macos_preparer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "e2e/private_mounts.h"
#include "guardian/update/recovered_update.h"
#include "guardian/update/test_disk_tree.h"
#include "guardian/update/test_package.h"
#include "guardian/update/update_error.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;

// Names the transaction's staging and snapshot folders and ends the names of what is staged beside
// the launcher and the app, so the tests can work out those paths themselves.
const std::string kTx = "20261217T100000-0.5.22";
const std::string kRuntime = kSystemRuntimeRoot;
// A barrier that binds: an IPv4 gateway and one server route. The tests compare it whole with what
// the descriptor and the recovery give back.
const BarrierContext kBarrier{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.7/32"}};
// The same list goes to InPrivateMounts and to DiskTree. A folder missing here would also be
// missing from the before-and-after comparisons.
const std::vector<std::string> kMounts = {"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Library"};

Paths SystemPaths() {
  return {.Staging = "/var/lib/trelm/update/staging", .Snapshots = "/var/lib/trelm/update/snapshots"};
}
std::string Staging() { return SystemPaths().Staging + "/" + kTx; }
std::string Snapshot() { return SystemPaths().Snapshots + "/" + kTx; }

// Sorted, because a directory iterator promises no order. Names that start with a dot are listed
// too, so a forgotten ".trelm-update-..." file breaks an exact comparison.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Success gives the empty text, a failure its update code, or its plain message when it carries no
// code. Comparing with "" therefore prints the reason when a step fails.
std::string CodeOf(const base::Status& status) {
  if (status) return "";
  return updateErrorCode(status.error()).value_or(status.error().message());
}

// Installs a version without making it current; that takes a separate SwitchCurrent. The digest in
// the manifest is computed from the same text that is installed as the program, so the two must
// change together.
void InstallRuntime(const std::string& version) {
  const std::string cli = "main program " + version;
  const release::Info info{.SchemaVersion = release::SchemaVersion,
                           .Version = version,
                           .Platform = "darwin/amd64",
                           .Assets = {{"trelm-cli", base::Sha256Hex(cli)}}};
  ASSERT_TRUE(runtimedir::InstallVersion(kRuntime, {.CLI = cli, .Info = info}));
}

// A unified install of v0.5.21 (runtime, launcher, bundle) in a private mount namespace.
// The packages' programs are stand-in text: whether a program runs has its own test below.
base::Status StandInProgramsRun(const base::Context&, const std::string&, std::string_view) { return base::Ok(); }

// The version in `running` becomes both the runtime's current one and the launcher's text. An
// empty one leaves the runtime out, while the launcher, the app and the staging folder are still
// made.
void InInstall(const std::function<void()>& body, const std::string& running = "0.5.21") {
  testing::AnswerCodesignWithTheStandin();
  e2e::InPrivateMounts(kMounts, [&] {
    ASSERT_TRUE(base::MkdirAll(SystemPaths().Staging, 0700));
    ASSERT_TRUE(base::MkdirAll(SystemPaths().Snapshots, 0700));
    if (!running.empty()) {
      InstallRuntime(running);
      ASSERT_TRUE(runtimedir::SwitchCurrent(kRuntime, running));
    }
    ASSERT_TRUE(base::WriteFileAtomic("/usr/local/bin/trelm", "launcher " + running, {.mode = 0755}));
    ASSERT_TRUE(base::MkdirAll("/Applications/Trelm.app/Contents/MacOS", 0755));
    ASSERT_TRUE(base::WriteFileAtomic("/Applications/Trelm.app/Contents/Info.plist", "<plist/>", {.mode = 0644}));
    ASSERT_TRUE(base::MkdirAll(Staging(), 0700));
    // Prepare receives the package bytes as an argument, so this text need not match the digest in
    // the request. The file is here so that a test can see it removed.
    ASSERT_TRUE(base::WriteFileAtomic(Staging() + "/trelm.tar.gz", "staged package"));
    // A fatal assertion only leaves the function it stands in. One that fails in InstallRuntime
    // would return here as if nothing had happened, so the body is held back explicitly.
    if (!::testing::Test::HasFatalFailure()) body();
  });
}

// The digest is taken from the package given, so a request always fits its bytes; the cases vary
// the versions or the package itself.
guardianapi::UpdateRequest Request(const std::string& package, std::string from = "0.5.21", std::string to = "0.5.22") {
  return {.TransactionID = kTx,
          .FromVersion = std::move(from),
          .ToVersion = std::move(to),
          .AssetSHA256 = base::Sha256Hex(package),
          .PackagePath = Staging() + "/trelm.tar.gz"};
}

// A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded and null comes
// back. Callers must assert on the pointer before they use it.
std::unique_ptr<PreparedUpdate> Prepared(const std::string& package) {
  auto prepared = macOSUpdatePreparer("", {.runnable = StandInProgramsRun}).Prepare(base::Context::Background(), Request(package), package, SystemPaths());
  EXPECT_TRUE(prepared) << prepared.error().message();
  return prepared ? std::move(*prepared) : nullptr;
}

// One update through its whole life, with the disk examined after each step. The order matters:
// the descriptor is bound before activation, and the restore needs the snapshot that the commit
// removes.
TEST(MacOSPreparerTest, PrepareBindActivateRestoreCommit) {
  InInstall([] {
    const std::string package = testing::MacOSPackageOf("0.5.22", 2);
    auto prepared = Prepared(package);
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->RequiredGuardianProtocol(), 2);
    EXPECT_EQ(prepared->SnapshotPath(), Snapshot());
    EXPECT_EQ(prepared->CoreExecutable(), kRuntime + "/0.5.22/trelm");
    EXPECT_EQ(prepared->PreviousCoreExecutable(), kRuntime + "/0.5.21/trelm");
    // After Prepare the new version is only laid ready: 0.5.22 is in the runtime but 0.5.21 stays
    // current, and the new launcher and app wait under hidden names beside the ones in use.
    EXPECT_EQ(runtimedir::Current(kRuntime).value().Info.Version, "0.5.21");
    EXPECT_TRUE(fs::exists(kRuntime + "/0.5.22/trelm"));
    // The literal is split because a hex escape takes every hex digit that follows. Unsplit, the E
    // of ELF would be read as part of the escape.
    EXPECT_EQ(base::ReadFile("/usr/local/bin/.trelm-update-" + kTx).value(), "\x7f" "ELF launcher 0.5.22");
    EXPECT_TRUE(fs::exists("/Applications/.Trelm.app.update-" + kTx + "/Contents/MacOS/TrelmMenu"));
    EXPECT_EQ(base::ReadFile(Snapshot() + "/trelm").value(), "launcher 0.5.21");
    EXPECT_TRUE(fs::exists(Snapshot() + "/Trelm.app/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(Staging() + "/trelm.tar.gz"));
    // Prepare leaves the descriptor unwritten, since it holds the barrier, which is known only
    // once BindBarrierContext is called.
    const std::string descriptor = Staging() + "/guardian-recovery.json";
    EXPECT_FALSE(fs::exists(descriptor));

    ASSERT_EQ(CodeOf(prepared->BindBarrierContext(kBarrier)), "");
    struct stat st{};
    ASSERT_EQ(::stat(descriptor.c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type. Exactly 0600 must remain.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string written = base::ReadFile(descriptor).value();
    // A transaction is bound once. The second call fails even with another complete barrier, and
    // the descriptor keeps the bytes of the first.
    EXPECT_EQ(CodeOf(prepared->BindBarrierContext({.Gateway = "10.0.0.1", .ServerBypass = {"1.1.1.1/32"}})),
              "update_recovery_metadata_failed");
    EXPECT_EQ(base::ReadFile(descriptor).value(), written);
    auto read = readUpdateRecoveryDescriptor(descriptor);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Barrier, kBarrier);
    EXPECT_EQ(read->RuntimeRoot, kRuntime);
    EXPECT_EQ(read->GuardianProtocol, 2);

    ASSERT_EQ(CodeOf(prepared->Activate()), "");
    EXPECT_EQ(runtimedir::Current(kRuntime).value().Info.Version, "0.5.22");
    EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value(), "\x7f" "ELF launcher 0.5.22");
    EXPECT_EQ(base::ReadFile("/Applications/Trelm.app/Contents/MacOS/TrelmMenu").value(), "menu 0.5.22");

    ASSERT_EQ(CodeOf(prepared->Restore()), "");
    EXPECT_EQ(runtimedir::Current(kRuntime).value().Info.Version, "0.5.21");
    EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value(), "launcher 0.5.21");
    // The old bundle held only Info.plist. If the menu program were still here, the restore would
    // have copied over the new bundle instead of replacing it.
    EXPECT_FALSE(fs::exists("/Applications/Trelm.app/Contents/MacOS/TrelmMenu"));

    InstallRuntime("0.5.20");  // a third version, neither of the update's
    ASSERT_EQ(CodeOf(prepared->Commit()), "");
    // Once the update was activated, the commit keeps both of its versions, although the restore
    // went back to 0.5.21. The unrelated 0.5.20 is removed.
    EXPECT_EQ(Names(kRuntime), (std::vector<std::string>{"0.5.21", "0.5.22", "current"}));
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"});
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"});
    EXPECT_TRUE(Names(SystemPaths().Snapshots).empty());
    EXPECT_TRUE(Names(SystemPaths().Staging).empty());
  });
}

// Commit without Activate throws the update away: 0.5.22 leaves the runtime, unlike after an
// activation, where it stays beside 0.5.21.
TEST(MacOSPreparerTest, DiscardedBeforeActivationKeepsOnlyTheRunningVersion) {
  InInstall([] {
    auto prepared = Prepared(testing::MacOSPackageOf("0.5.22"));
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->RequiredGuardianProtocol(), 1);
    ASSERT_EQ(CodeOf(prepared->Commit()), "");
    EXPECT_EQ(Names(kRuntime), (std::vector<std::string>{"0.5.21", "current"}));
    EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value(), "launcher 0.5.21");
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"});
    EXPECT_TRUE(Names(SystemPaths().Snapshots).empty());
  });
}

TEST(MacOSPreparerTest, RefusedBeforeAnythingIsInstalled) {
  // `running` is what the disk holds, while `from` and `to` are what the request claims. Keeping
  // them apart lets a case make them disagree.
  struct Case {
    std::string name;
    std::string running;  // the runtime's current version; empty: no runtime
    std::string package;
    std::string from;
    std::string to;
    std::string want;
  };
  const std::string release_22 = testing::MacOSPackageOf("0.5.22");
  // Each case breaks one thing. For example, the package of another version says 0.5.23 while the
  // request asks for 0.5.22, and the runtime on another version has 0.5.20 current while the
  // request says 0.5.21.
  const std::vector<Case> cases = {
      {"bytes that are no package", "0.5.21", "not a package at all", "0.5.21", "0.5.22", "gzip: invalid header"},
      {"a package needing protocol 0", "0.5.21",
       testing::GzipTar({{"trelm-macos-amd64/guardian-update.json", R"({"guardian_protocol":0})"}}), "0.5.21", "0.5.22",
       "guardian_protocol_metadata_invalid"},
      {"package of another version", "0.5.21", testing::MacOSPackageOf("0.5.23"), "0.5.21", "0.5.22",
       R"(package release version "0.5.23" does not match to_version "0.5.22")"},
      {"update to the running version", "0.5.22", release_22, "0.5.22", "0.5.22",
       R"(update to_version equals running from_version "0.5.22")"},
      {"runtime on another version", "0.5.20", release_22, "0.5.21", "0.5.22",
       R"(runtime current "0.5.20" does not match from_version "0.5.21")"},
      {"no runtime", "", release_22, "0.5.21", "0.5.22", "unified runtime not installed: trelm runtime not installed"},
      {"an unsigned package", "0.5.21", testing::MacOSPackageOf("0.5.22", 0, false), "0.5.21", "0.5.22",
       "the new Trelm.app failed its signature check, so nothing was replaced: the bundle carries no code signature "
       "(no Contents/_CodeSignature/CodeResources)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InInstall(
        [&] {
          // Taken after the installation is built, so only what Prepare itself does can show up as
          // a change.
          const auto before = testing::DiskTree(kMounts);
          auto prepared = macOSUpdatePreparer("", {.runnable = StandInProgramsRun}).Prepare(base::Context::Background(), Request(c.package, c.from, c.to),
                                                        c.package, SystemPaths());
          ASSERT_FALSE(prepared);
          EXPECT_EQ(prepared.error().message(), c.want);
          EXPECT_EQ(testing::TreeChanges(before, testing::DiskTree(kMounts)), "");
        },
        c.running);
  }
}

TEST(MacOSPreparerTest, BindingAnUnplannableBarrierWritesNothing) {
  InInstall([] {
    auto prepared = Prepared(testing::MacOSPackageOf("0.5.22"));
    ASSERT_NE(prepared, nullptr);
    // The first barrier pairs an IPv6 gateway with an IPv4 server route, the second has no server
    // route at all.
    for (const BarrierContext& bad : {BarrierContext{.Gateway = "fe80::1", .ServerBypass = {"203.0.113.7/32"}},
                                      BarrierContext{.Gateway = "192.168.1.1"}}) {
      EXPECT_EQ(CodeOf(prepared->BindBarrierContext(bad)), "update_recovery_metadata_failed") << bad.Gateway;
      EXPECT_FALSE(fs::exists(Staging() + "/guardian-recovery.json"));
    }
    // A refused barrier does not use up the single binding, so a good one is still accepted
    // afterwards.
    EXPECT_EQ(CodeOf(prepared->BindBarrierContext(kBarrier)), "");
    ASSERT_EQ(CodeOf(prepared->Commit()), "");
  });
}

TEST(MacOSPreparerTest, EmptyAppPathPreparesTheSystemBundle) {
  InInstall([] {
    auto prepared = Prepared(testing::MacOSPackageOf("0.5.22"));
    ASSERT_NE(prepared, nullptr);
    // The descriptor is read through the concrete macOS type. The cast gives null for any other
    // type, hence the assertion before it is used.
    auto* macos = dynamic_cast<preparedMacOSUpdate*>(prepared.get());
    ASSERT_NE(macos, nullptr);
    EXPECT_EQ(macos->descriptor().AppPath, "/Applications/Trelm.app");
    EXPECT_TRUE(fs::exists("/Applications/.Trelm.app.update-" + kTx));
    ASSERT_EQ(CodeOf(prepared->Commit()), "");
  });
}

// The journal entry of an update interrupted while activating. Its digest comes from the package,
// so it must be given the same bytes that were prepared.
Transaction JournalOf(const std::string& package) {
  return {.TransactionID = kTx,
          .FromVersion = "0.5.21",
          .ToVersion = "0.5.22",
          .Phase = kPhaseActivating,
          .AssetDigest = base::Sha256Hex(package),
          .SnapshotPath = Snapshot()};
}

TEST(MacOSPreparerTest, RecoverMatchesTheJournal) {
  InInstall([] {
    const std::string package = testing::MacOSPackageOf("0.5.22");
    auto prepared = Prepared(package);
    ASSERT_NE(prepared, nullptr);
    ASSERT_EQ(CodeOf(prepared->BindBarrierContext(kBarrier)), "");
    ASSERT_EQ(CodeOf(prepared->Activate()), "");
    // Without Restore or Commit the new version stays active and the staging and snapshot folders
    // stay on disk. Recovery has to work from those and the journal alone.
    prepared.reset();  // the crash

    macOSUpdatePreparer preparer;
    Transaction other = JournalOf(package);
    // As long as a SHA-256 in hex, but not the package's digest. All other fields match, so the
    // digest alone causes the mismatch.
    other.AssetDigest = std::string(64, 'f');
    auto mismatched = preparer.Recover(base::Context::Background(), other, SystemPaths());
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().message(), "update_recovery_metadata_mismatch");

    auto recovered = preparer.Recover(base::Context::Background(), JournalOf(package), SystemPaths());
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(recovered->barrier, kBarrier);
    // A recovered update can only go back: activating it again is refused, and that refusal leaves
    // Restore and Commit usable.
    EXPECT_EQ(CodeOf(recovered->update->Activate()), "update_reactivation_forbidden");
    ASSERT_EQ(CodeOf(recovered->update->Restore()), "");
    ASSERT_EQ(CodeOf(recovered->update->Commit()), "");
    EXPECT_EQ(runtimedir::Current(kRuntime).value().Info.Version, "0.5.21");
    EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value(), "launcher 0.5.21");
    EXPECT_EQ(Names("/usr/local/bin"), std::vector<std::string>{"trelm"});
    EXPECT_EQ(Names("/Applications"), std::vector<std::string>{"Trelm.app"});
  });
}

TEST(MacOSPreparerTest, RecoveryBarrierContextNeedsOneValidTransaction) {
  struct Case {
    std::string name;
    std::function<void()> add;  // after one bound transaction was written, or on an empty folder
    bool bound;
    std::string want;  // empty: the bound barrier
  };
  const std::string staging = SystemPaths().Staging;
  // What counts is a real folder named like a transaction. The folder tx-2 makes the answer
  // ambiguous even without a descriptor, while a plain file, a link and the folder ".tmp" are
  // passed over.
  const std::vector<Case> cases = {
      {"empty staging folder", [] {}, false, "update_recovery_metadata_failed"},
      {"one valid transaction", [] {}, true, ""},
      {"and one without a descriptor", [staging] { ASSERT_TRUE(base::MkdirAll(staging + "/tx-2", 0700)); }, true,
       "update_recovery_metadata_ambiguous"},
      {"and a plain file and a link with transaction names",
       [staging] {
         ASSERT_TRUE(base::WriteFileAtomic(staging + "/tx-3", "x"));
         ASSERT_EQ(::symlink(Staging().c_str(), (staging + "/tx-4").c_str()), 0);
       },
       true, ""},
      {"and a folder not named like a transaction", [staging] { ASSERT_TRUE(base::MkdirAll(staging + "/.tmp", 0700)); },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InInstall([&] {
      // InInstall has already made the transaction's folder. It is removed so that the first case
      // really finds an empty staging folder.
      fs::remove_all(Staging());
      if (c.bound) {
        // The prepared update is destroyed at the end of this block, so the barrier can only come
        // from the descriptor on disk.
        auto prepared = Prepared(testing::MacOSPackageOf("0.5.22"));
        ASSERT_NE(prepared, nullptr);
        ASSERT_EQ(CodeOf(prepared->BindBarrierContext(kBarrier)), "");
      }
      c.add();
      // No transaction ID is passed in; the preparer has to find the transaction in the staging
      // folder itself.
      auto barrier = macOSUpdatePreparer().RecoveryBarrierContext(base::Context::Background(), SystemPaths());
      if (c.want.empty()) {
        ASSERT_TRUE(barrier) << barrier.error().message();
        EXPECT_EQ(*barrier, kBarrier);
      } else {
        ASSERT_FALSE(barrier);
        EXPECT_EQ(barrier.error().message(), c.want);
      }
    });
  }
}

}  // namespace
// With the system's own checks, a package whose program does not run here is refused before
// anything is staged or switched, and the version it installed beside the running one goes.
TEST(MacOSPreparerTest, AProgramThatDoesNotRunIsRefusedBeforeAnythingPointsAtIt) {
  InInstall([&] {
    const auto before = testing::DiskTree(kMounts);
    const std::string package = testing::MacOSPackageOf("0.5.22");
    auto prepared = macOSUpdatePreparer().Prepare(base::Context::Background(), Request(package), package, SystemPaths());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(updateErrorCode(prepared.error()), "update_package_not_runnable") << prepared.error().message();
    EXPECT_EQ(testing::TreeChanges(before, testing::DiskTree(kMounts)), "");
  });
}

}  // namespace trelm::guardian
