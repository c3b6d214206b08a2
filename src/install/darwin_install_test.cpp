/*
 * Drives whole install transactions against real paths inside prepared mounts and judges them by
 * what is on disk afterwards. A scene names the bundle path and its owner, and the tests compare
 * images or inodes taken before PrepareMacOSInstall with those found after Activate, Restore and
 * Commit. Preparation builds side entries next to the live ones, activation swaps them in,
 * restoration swaps back, and a successful commit removes the side entries and closes the
 * transaction. Failures come from tampering with the disk between those calls or from hooked
 * system calls that return an errno for chosen names. The side paths are addressed by index, so
 * their order matters to these tests.
 */
#include "install/darwin_install.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "install/darwin_syscalls_testing.h"
#include "install/install_transaction_fixture_test.h"
#include "install/macos_package.h"
#include "platform/system_command.h"
#include "trelm_test_paths.h"

namespace trelm::install {
namespace {

// The check is non-fatal, so one run names each leftover instead of stopping at the first.
void expectNoSideEntries(const installScene& scene) {
  for (const auto& path : scene.SidePaths()) EXPECT_FALSE(present(path)) << path;
}

// Menu keys are paths relative to the bundle root. Content, mode and owner are compared for each
// payload file, so a bundle with the right bytes but the wrong owner still fails.
void expectPayloadAt(const installScene& scene) {
  EXPECT_EQ(*base::ReadFile(kCLI), "new launcher");
  for (const auto& [key, data] : installScene::Payload().Menu) {
    const treeEntry entry = entryAt(scene.app + "/" + key);
    EXPECT_EQ(entry.bytes, data) << key;
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky, so an unexpected special bit fails as well.
    EXPECT_EQ(entry.mode & 07777, MacOSAppFileMode(key)) << key;
    EXPECT_EQ(entry.uid, scene.uid) << key;
    EXPECT_EQ(entry.gid, scene.gid) << key;
  }
  // The loop sees only payload files, so the bundle folder's own owner needs a separate check.
  EXPECT_EQ(entryAt(scene.app).uid, scene.uid);
}

// Prepare, activate, restore and commit over an existing install, for the system bundle and
// for the console user's.
TEST(DarwinInstall, RunsTheWholeTransactionAndPutsEverythingBack) {
  const std::vector<installScene> scenes = {installScene{}, installScene{.app = kUserApp, .uid = kAliceUID, .gid = kAliceGID}};
  for (const auto& scene : scenes) {
    inInstallMounts(scene, [&] {
      scene.WriteOld();
      // Both images must be taken before preparation, because they are the reference for the
      // untouched state and for the restored one.
      const treeImage cli_before = imageOf(kCLI);
      const treeImage app_before = imageOf(scene.app);
      auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
      ASSERT_TRUE(tx) << tx.error().message();
      EXPECT_EQ(tx->SnapshotPath(), "/var/lib/trelm/update/snapshots/" + kTxID);
      // Preparation may only add side entries. Until Activate runs, the live command and bundle
      // must look exactly as they did.
      EXPECT_EQ(imageOf(kCLI), cli_before);
      EXPECT_EQ(imageOf(scene.app), app_before);
      const auto sides = scene.SidePaths();
      // Index 5 is left out because it is the previous bundle's name, which receives the old
      // bundle only during activation.
      for (int i : {0, 1, 2, 4}) EXPECT_TRUE(present(sides[i])) << sides[i];
      EXPECT_EQ(entryAt(sides[0]).mode & 07777, 0700u);

      ASSERT_TRUE(tx->Activate());
      expectPayloadAt(scene);
      EXPECT_EQ(imageOf(sides[5]), app_before);  // the old bundle under the previous name

      ASSERT_TRUE(tx->Restore());
      EXPECT_EQ(imageOf(kCLI), cli_before);
      EXPECT_EQ(imageOf(scene.app), app_before);
      // Equal images cannot tell an untouched entry from one rewritten with the same content. The
      // inode can, so it is recorded after the first restore and compared after the second.
      const ino_t cli_inode = inodeOf(kCLI);
      const ino_t app_inode = inodeOf(scene.app);
      ASSERT_TRUE(tx->Restore());  // a second restore touches nothing
      EXPECT_EQ(inodeOf(kCLI), cli_inode);
      EXPECT_EQ(inodeOf(scene.app), app_inode);

      ASSERT_TRUE(tx->Commit());
      expectNoSideEntries(scene);
      EXPECT_EQ(imageOf(scene.app), app_before);
      // Commit may be repeated after it succeeded, while Activate and Restore are refused from
      // then on.
      EXPECT_TRUE(tx->Commit());
      // Both calls run while the list is being built, before the first result is checked, so each
      // is made on the closed transaction.
      for (auto closed : {tx->Activate(), tx->Restore()}) {
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message(), "macOS install transaction is closed");
      }
    });
  }
}

// Skips Restore, so Commit has to drop the old bundle kept under the previous name while leaving
// the activated one in place.
TEST(DarwinInstall, KeepsTheNewInstallWhenCommittedAfterActivation) {
  const installScene scene{.app = kUserApp, .uid = kAliceUID, .gid = kAliceGID};
  inInstallMounts(scene, [&] {
    scene.WriteOld();
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Activate());
    ASSERT_TRUE(tx->Commit());
    expectPayloadAt(scene);
    expectNoSideEntries(scene);
  });
}

// Without WriteOld there is nothing to put back, so restoring means removing what activation
// installed.
TEST(DarwinInstall, AFreshInstallIsRemovedAgainByRestore) {
  const installScene scene;
  inInstallMounts(scene, [&] {
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    ASSERT_TRUE(tx) << tx.error().message();
    // The folder exists but holds nothing, since no earlier install was there to save. This
    // overload of is_empty throws on a missing path, so it checks existence too.
    EXPECT_TRUE(std::filesystem::is_empty(scene.SidePaths()[0]));
    ASSERT_TRUE(tx->Activate());
    expectPayloadAt(scene);
    ASSERT_TRUE(tx->Restore());
    EXPECT_FALSE(present(kCLI));
    EXPECT_FALSE(present(scene.app));
    ASSERT_TRUE(tx->Commit());
    expectNoSideEntries(scene);
  });
}

TEST(DarwinInstall, RestoreBeforeActivationLeavesTheCommandAndDropsTheStagedBundle) {
  const installScene scene;
  inInstallMounts(scene, [&] {
    scene.WriteOld();
    // The command was never swapped, so Restore has no reason to rewrite it. Comparing the inode
    // catches a needless replacement that an image would hide.
    const ino_t cli_inode = inodeOf(kCLI);
    const treeImage app_before = imageOf(scene.app);
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Restore());
    EXPECT_EQ(inodeOf(kCLI), cli_inode);
    EXPECT_EQ(imageOf(scene.app), app_before);
    // Index 4, the staged bundle, goes at Restore, while the entry at index 2 stays until Commit
    // removes it.
    EXPECT_FALSE(present(scene.SidePaths()[4]));
    EXPECT_TRUE(present(scene.SidePaths()[2]));
    ASSERT_TRUE(tx->Commit());
    expectNoSideEntries(scene);
  });
}

TEST(DarwinInstall, ASecondActivateFindsNoStagedCommand) {
  const installScene scene;
  inInstallMounts(scene, [&] {
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Activate());
    // The first activation used up the staged command, so the second stops at its verification
    // step. That failure does not close the transaction, and the Commit below still succeeds.
    auto again = tx->Activate();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "verify staged CLI before activation: entry is missing");
    EXPECT_TRUE(tx->Commit());
  });
}

TEST(DarwinInstall, PreparationRefusesWhatItCannotSnapshotAndLeavesNothing) {
  // Only the start of the message is compared, because the text after the prefix depends on the
  // kind of entry found. The last row gives its message in full.
  struct row {
    std::string what;
    std::function<void()> setup;
    std::string message_start;
  };
  const std::vector<row> rows = {
      {"command is a link", [] { ASSERT_EQ(::symlink("/bin/true", kCLI.c_str()), 0); }, "inspect existing CLI: "},
      {"command is a folder", [] { ASSERT_TRUE(base::MkdirAll(kCLI, 0755)); }, "inspect existing CLI: "},
      {"bundle is a link", [] { ASSERT_EQ(::symlink("/tmp", kSystemApp.c_str()), 0); }, "inspect existing app: "},
      {"a side name is taken",
       [] { ASSERT_TRUE(base::WriteFileAtomic("/Applications/" + sideName(".Trelm.app.discard-"), "x")); },
       "macOS install transaction path already exists \"/Applications/.Trelm.app.discard-" + kTxID + "\": entry exists"},
  };
  for (const auto& r : rows) {
    const installScene scene;
    inInstallMounts(scene, [&] {
      r.setup();
      auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
      ASSERT_FALSE(tx) << r.what;
      EXPECT_TRUE(tx.error().message().starts_with(r.message_start)) << r.what << ": " << tx.error().message();
      const auto sides = scene.SidePaths();
      // The last side path is skipped because the final row plants an entry under a side name
      // itself, and a refused preparation must not be expected to remove what it did not make.
      for (std::size_t i = 0; i + 1 < sides.size(); ++i) EXPECT_FALSE(present(sides[i])) << r.what << " " << sides[i];
    });
  }
}

// The console user as the product finds it, through the stand-in's stat: an answer that names
// no user refuses the per-user install with one line before anything is made or changed.
TEST(DarwinInstall, ABadConsoleAnswerRefusesBeforeAnythingChanges) {
  base::TempDir state;
  ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
  ::setenv("TRELM_STANDIN_STATE_DIR", state.path().c_str(), 1);
  const installScene scene{.app = kUserApp, .uid = kAliceUID, .gid = kAliceGID};
  // The answers are a name instead of a number, a negative number and an empty file. They all have
  // to end in the same message.
  for (const std::string answer : {"root\n", "-1\n", ""}) {
    inInstallMounts(scene, [&] {
      scene.WriteOld();
      ASSERT_TRUE(base::WriteFileAtomic(state.Join("console-user"), answer));
      // The image covers the whole of /Users, so a folder created anywhere below it shows up, not
      // just a change to the bundle.
      const treeImage before = imageOf("/Users");
      const treeImage cli_before = imageOf(kCLI);
      InstallOptions options = scene.Options();
      // Clearing the scene's own console user leaves Prepare to find the user itself, which is how
      // it comes to read the answer written above.
      options.consoleUser = nullptr;
      auto tx = PrepareMacOSInstall(options, installScene::Payload());
      ASSERT_FALSE(tx) << base::Quote(answer);
      EXPECT_EQ(tx.error().message(), "discover macOS console user: invalid console UID") << base::Quote(answer);
      EXPECT_EQ(imageOf("/Users"), before);
      EXPECT_EQ(imageOf(kCLI), cli_before);
      expectNoSideEntries(scene);
    });
  }
  ::unsetenv(std::string(platform::kStandinEnv).c_str());
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
}

// Each row of the two restore tables, set up on disk with the identities it names.
TEST(DarwinInstall, RestoreDecidesFromWhatIsUnderEachName) {
  enum class activation { kNone, kFull, kStopBeforeNewApp };
  // The defaults describe an existing install, fully activated, left alone and restored
  // successfully, so a row states only where it differs. The check has no default and must be set,
  // since calling an empty std::function throws.
  struct row {
    std::string what;
    bool had = true;
    activation activate = activation::kFull;
    std::function<void()> tamper = [] {};
    std::string message;  // empty: Restore succeeds
    std::function<void(const treeImage& cli_before, const treeImage& app_before)> check;
  };
  auto put_foreign_cli = [] { ASSERT_TRUE(base::WriteFileAtomic(kCLI, "foreign", {.mode = 0755})); };
  auto put_foreign_app = [] {
    // remove_all returns how many entries it deleted, which is 0 when activation left no bundle.
    // Either something was deleted or the path is absent, and both outcomes are accepted.
    ASSERT_EQ(std::filesystem::remove_all(kSystemApp) > 0 || !present(kSystemApp), true);
    ASSERT_TRUE(base::MkdirAll(kSystemApp + "/foreign", 0755));
  };
  auto back = [](const treeImage& cli, const treeImage& app) {
    EXPECT_EQ(imageOf(kCLI), cli);
    EXPECT_EQ(imageOf(kSystemApp), app);
  };
  // The images are ignored because a fresh row has nothing to compare with: both paths must simply
  // be absent.
  auto gone = [](const treeImage&, const treeImage&) {
    EXPECT_FALSE(present(kCLI));
    EXPECT_FALSE(present(kSystemApp));
  };
  // The wording of a refusal follows from the row's starting state. With an earlier install
  // Restore would replace the entry, so it refuses to replace; on a fresh one it would delete the
  // entry, so it refuses to remove. In both cases the foreign entry has to survive.
  const std::vector<row> rows = {
      {.what = "command and bundle as found", .activate = activation::kNone, .check = back},
      {.what = "activated", .check = back},
      {.what = "activation stopped with the bundle destination empty", .activate = activation::kStopBeforeNewApp,
       .check = back},
      {.what = "command removed after activation", .tamper = [] { ASSERT_EQ(::unlink(kCLI.c_str()), 0); },
       .message = "refuse to replace substituted CLI during restore",
       .check = [](const treeImage&, const treeImage&) { EXPECT_FALSE(present(kCLI)); }},
      {.what = "command replaced after activation", .tamper = put_foreign_cli,
       .message = "refuse to replace substituted CLI during restore",
       .check = [](const treeImage&, const treeImage&) { EXPECT_EQ(*base::ReadFile(kCLI), "foreign"); }},
      {.what = "bundle replaced after activation", .tamper = put_foreign_app,
       .message = "refuse to replace substituted app during restore",
       .check = [](const treeImage& cli, const treeImage&) {
         // Refusing the bundle does not hold back the command, which is restored within the same
         // failing call.
         EXPECT_EQ(imageOf(kCLI), cli);
         EXPECT_TRUE(present(kSystemApp + "/foreign"));
       }},
      {.what = "fresh, never activated", .had = false, .activate = activation::kNone, .check = gone},
      {.what = "fresh, activated", .had = false, .check = gone},
      {.what = "fresh, activation stopped before the bundle", .had = false,
       .activate = activation::kStopBeforeNewApp, .check = gone},
      {.what = "fresh, command replaced", .had = false, .tamper = put_foreign_cli,
       .message = "refuse to remove substituted CLI during restore",
       .check = [](const treeImage&, const treeImage&) { EXPECT_EQ(*base::ReadFile(kCLI), "foreign"); }},
      {.what = "fresh, bundle replaced", .had = false, .tamper = put_foreign_app,
       .message = "refuse to remove substituted app during restore",
       .check = [](const treeImage&, const treeImage&) {
         // As with an existing install, the command is still dealt with although the bundle is
         // refused.
         EXPECT_FALSE(present(kCLI));
         EXPECT_TRUE(present(kSystemApp + "/foreign"));
       }},
  };
  for (const auto& r : rows) {
    const installScene scene;
    inInstallMounts(scene, [&] {
      if (r.had) scene.WriteOld();
      const treeImage cli_before = imageOf(kCLI);
      // On fresh rows these are images of paths that do not exist yet.
      const treeImage app_before = imageOf(scene.app);
      auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
      ASSERT_TRUE(tx) << r.what << ": " << tx.error().message();
      if (r.activate == activation::kFull) {
        ASSERT_TRUE(tx->Activate()) << r.what;
      } else if (r.activate == activation::kStopBeforeNewApp) {
        // The rename that would put the new bundle in place fails.
        ScopedDarwinSyscalls failing(hookedDarwinSyscalls([](std::string_view call, int, std::string_view name) {
          // A non-zero result makes the call fail with that errno, and 0 lets it go ahead.
          // Matching on the staged bundle's prefix leaves the earlier renames of the activation
          // working.
          return call == "renameatx_np" && name.starts_with(".Trelm.app.update-") ? EIO : 0;
        }));
        auto activated = tx->Activate();
        ASSERT_FALSE(activated) << r.what;
        EXPECT_TRUE(activated.error().message().starts_with("activate updated app: ")) << activated.error().message();
        // This confirms that the failure fell into the gap: the old bundle is already moved aside
        // and the new one has not arrived.
        EXPECT_FALSE(present(scene.app)) << r.what;
      }
      // The failing hook went out of scope with its block, so tampering and restoring use working
      // calls.
      r.tamper();
      auto restored = tx->Restore();
      if (r.message.empty()) {
        EXPECT_TRUE(restored) << r.what << ": " << restored.error().message();
      } else {
        ASSERT_FALSE(restored) << r.what;
        EXPECT_EQ(restored.error().message(), r.message) << r.what;
      }
      r.check(cli_before, app_before);
      // Only successful rows go on. The same check must hold after a second Restore, and Commit
      // must then find each side entry as it expects it.
      if (r.message.empty()) {
        ASSERT_TRUE(tx->Restore()) << r.what << " (again)";
        r.check(cli_before, app_before);
        ASSERT_TRUE(tx->Commit()) << r.what;
        expectNoSideEntries(scene);
      }
    });
  }
}

TEST(DarwinInstall, CommitRefusesToRemoveASubstitutedSideEntry) {
  const installScene scene;
  inInstallMounts(scene, [&] {
    scene.WriteOld();
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Activate());
    const std::string previous = scene.SidePaths()[5];
    // The name stays the same but the folder behind it is new, so the identity recorded by the
    // transaction no longer matches.
    std::filesystem::remove_all(previous);
    ASSERT_TRUE(base::MkdirAll(previous + "/someone-elses", 0755));
    // A refused Commit neither closes the transaction nor forgets the entry. The second attempt
    // must therefore give the same refusal and leave the foreign folder alone again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto committed = tx->Commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), "refuse to remove substituted transaction path \"" +
                                                 sideName(".Trelm.app.previous-") + "\": entry identity changed");
      EXPECT_TRUE(present(previous + "/someone-elses"));
    }
  });
}

// Two failures that leave different bundle side names behind, which Commit then removes
// stage, previous, restore copy, discard.
TEST(DarwinInstall, CleansTheBundleSideNamesInTheirOrder) {
  // The prefix is captured by value because the returned hook is used after this lambda has
  // returned.
  auto failing_rename_of = [](std::string prefix) {
    return hookedDarwinSyscalls([prefix](std::string_view call, int, std::string_view name) {
      return call == "renameatx_np" && name.starts_with(prefix) ? EIO : 0;
    });
  };
  struct row {
    std::string what;
    std::string activation_fails_at;  // empty: activation runs through
    std::vector<std::string> removed;
  };
  // In the first row activation consumed the update name, and Restore had moved the new bundle to
  // the discard name before its own rename failed. In the second the new bundle never left the
  // update name, so there was nothing to discard and update takes the first place in the list.
  const std::vector<row> rows = {
      {"restored copy not moved into place after a whole activation", "",
       {sideName(".Trelm.app.previous-"), sideName(".Trelm.app.restore-"), sideName(".Trelm.app.discard-")}},
      {"activation stopped before the new bundle, then the same restore failure", ".Trelm.app.update-",
       {sideName(".Trelm.app.update-"), sideName(".Trelm.app.previous-"), sideName(".Trelm.app.restore-")}},
  };
  for (const auto& r : rows) {
    const installScene scene;
    inInstallMounts(scene, [&] {
      scene.WriteOld();
      auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
      ASSERT_TRUE(tx) << tx.error().message();
      if (r.activation_fails_at.empty()) {
        ASSERT_TRUE(tx->Activate());
      } else {
        ScopedDarwinSyscalls failing(failing_rename_of(r.activation_fails_at));
        ASSERT_FALSE(tx->Activate()) << r.what;
      }
      {
        // The block limits the failure to this Restore. Commit has to run with working calls to
        // clear what is left.
        ScopedDarwinSyscalls failing(failing_rename_of(".Trelm.app.restore-"));
        auto restored = tx->Restore();
        ASSERT_FALSE(restored) << r.what;
        EXPECT_TRUE(restored.error().message().starts_with("restore app: ")) << restored.error().message();
      }
      // Declared before the hook that refers to it, so it is still alive when the hook is taken
      // down.
      std::vector<std::string> removed;
      ScopedDarwinSyscalls recording(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view name) {
        // Entries inside the bundles are unlinked by their own names, so the prefix keeps only the
        // side names themselves. Returning 0 afterwards lets the removal really happen.
        if (call == "unlinkat" && name.starts_with(".Trelm.app.")) removed.emplace_back(name);
        return 0;
      }));
      ASSERT_TRUE(tx->Commit()) << r.what;
      EXPECT_EQ(removed, r.removed) << r.what;
      expectNoSideEntries(scene);
    });
  }
}

}  // namespace
}  // namespace trelm::install
