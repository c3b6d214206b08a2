// The console user, who owns "~/Applications", changes entries while root's transaction works
// there: between its calls, and in the middle of one step through the system-call table. Each
// change ends the step with a refusal, the user's entry stays as the user left it, and root's
// own files outside the user's home are byte-equal with their owners and modes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "install/darwin_syscalls_testing.h"
#include "install/install_transaction_fixture_test.h"

namespace trelm::install {
namespace {

const std::string kCanary = "/var/lib/trelm/canary";

// A shell command run as the console user in "/Users/alice".
void asUser(const std::string& script) {
  base::ProcessSpec spec{.path = "runuser", .args = {"-u", "nobody", "--", "sh", "-c", "cd /Users/alice && " + script}};
  auto ran = base::RunProcess(base::Context::Background(), spec.Combined());
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->Success()) << script << ": " << ran->output;
}

void writeRootFiles() {
  ASSERT_TRUE(base::MkdirAll(kCanary + "/inner", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(kCanary + "/inner/secret", "root's secret", {.mode = 0600}));
  ASSERT_TRUE(base::MkdirAll(kSystemApp + "/Contents", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(kSystemApp + "/Contents/Info.plist", "system plist", {.mode = 0644}));
}

TEST(DarwinInstallHostileUser, EachSubstitutionIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  enum class at { kActivate, kRestore, kCommit };
  struct row {
    std::string what;
    bool activate_first;
    std::string script;  // run as the user before the step
    at step;
    std::string message;
    std::function<void()> left_alone;
  };
  const std::string apps = "Applications/";
  const std::vector<row> rows = {
      {"own folder for the bundle before activation", false,
       "mv Applications/Trelm.app Applications/kept && mkdir Applications/Trelm.app && echo mine > "
       "Applications/Trelm.app/file",
       at::kActivate, "verify app destination before activation: destination identity changed",
       [] { EXPECT_EQ(*base::ReadFile(kUserApp + "/file"), "mine\n"); }},
      {"the activated bundle turned into a link to the system bundle", true,
       "mv Applications/Trelm.app Applications/kept && ln -s /Applications/Trelm.app Applications/Trelm.app",
       at::kRestore, "refuse to replace substituted app during restore",
       [] { EXPECT_EQ(std::filesystem::read_symlink(kUserApp), kSystemApp); }},
      {"a side entry turned into a link to root's folder", true,
       "rm -rf Applications/" + sideName(".Trelm.app.previous-") + " && ln -s " + kCanary + " Applications/" +
           sideName(".Trelm.app.previous-"),
       at::kCommit,
       "refuse to remove substituted transaction path \"" + sideName(".Trelm.app.previous-") +
           "\": entry identity changed",
       [] { EXPECT_EQ(std::filesystem::read_symlink("/Users/alice/Applications/" + sideName(".Trelm.app.previous-")), kCanary); }},
      {"the bundle's folder replaced by another", false, "mv Applications elsewhere && mkdir Applications",
       at::kActivate, "verify app parent before activation: directory path identity changed",
       [] { EXPECT_TRUE(std::filesystem::is_empty("/Users/alice/Applications")); }},
      {"the bundle's folder replaced by a link", false, "mv Applications elsewhere && ln -s elsewhere Applications",
       at::kActivate, "verify app parent before activation: openat Applications: not a directory",
       [] { EXPECT_EQ(std::filesystem::read_symlink("/Users/alice/Applications"), "elsewhere"); }},
  };
  for (const auto& r : rows) {
    const installScene scene{.app = kUserApp, .uid = kAliceUID, .gid = kAliceGID};
    inInstallMounts(scene, [&] {
      writeRootFiles();
      scene.WriteOld();
      const treeImage root_before = imageOf("/Applications");
      const treeImage canary_before = imageOf(kCanary);
      auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
      ASSERT_TRUE(tx) << tx.error().message();
      if (r.activate_first) {
        ASSERT_TRUE(tx->Activate()) << r.what;
      }
      asUser(r.script);
      auto got = r.step == at::kActivate ? tx->Activate() : r.step == at::kRestore ? tx->Restore() : tx->Commit();
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message(), r.message) << r.what;
      r.left_alone();
      EXPECT_EQ(imageOf("/Applications"), root_before) << r.what;
      EXPECT_EQ(imageOf(kCanary), canary_before) << r.what;
    });
  }
}

// The user swaps the bundle at the moment root moves it aside: the moved folder is the user's,
// which activation notices; restore puts the snapshot back in place and, like commit, refuses
// to remove the user's folder from the side name.
TEST(DarwinInstallHostileUser, ASwapInTheMiddleOfActivationIsCaught) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const installScene scene{.app = kUserApp, .uid = kAliceUID, .gid = kAliceGID};
  inInstallMounts(scene, [&] {
    writeRootFiles();
    scene.WriteOld();
    const treeImage app_before = imageOf(kUserApp);
    const treeImage root_before = imageOf("/Applications");
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    ASSERT_TRUE(tx) << tx.error().message();
    {
      bool swapped = false;
      ScopedDarwinSyscalls racing(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view name) {
        if (call == "renameatx_np" && name == "Trelm.app" && !swapped) {
          swapped = true;
          asUser("mv Applications/Trelm.app Applications/kept && mkdir Applications/Trelm.app && echo mine > "
                 "Applications/Trelm.app/file");
        }
        return 0;
      }));
      auto activated = tx->Activate();
      ASSERT_FALSE(activated);
      EXPECT_EQ(activated.error().message(), "verify staged existing app: entry identity changed");
    }
    const std::string previous = scene.SidePaths()[5];
    EXPECT_EQ(*base::ReadFile(previous + "/file"), "mine\n");
    const std::string refusal = "refuse to remove substituted transaction path \"" + sideName(".Trelm.app.previous-") +
                                "\": entry identity changed";
    auto restored = tx->Restore();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), refusal);
    EXPECT_EQ(imageOf(kUserApp), app_before);
    auto committed = tx->Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), refusal);
    EXPECT_EQ(*base::ReadFile(previous + "/file"), "mine\n");
    EXPECT_EQ(imageOf("/Applications"), root_before);
  });
}

}  // namespace
}  // namespace trelm::install
