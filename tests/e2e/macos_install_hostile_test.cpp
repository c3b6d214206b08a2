// The console user, who owns "~/Applications", changes entries while root's transaction updates
// their Trelm.app with the real trelm-bridge and the helper's bundle: at the first system call
// of a step, and in the middle of one, through the system-call table. Each change ends the
// step with a refusal, the user's entry stays as the user left it, and root's own files outside
// the user's home are byte-equal with their owners and modes.
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "install/darwin_syscalls_testing.h"
#include "macos_install_scene.h"
#include "support/netns.h"

namespace trelm::e2e {
namespace {

using install::imageOf;
using install::kAliceGID;
using install::kAliceUID;
using install::kCLI;
using install::kSystemApp;
using install::kUserApp;
using install::sideName;
using install::treeImage;

const std::string kCanary = "/var/lib/trelm/canary";

// A shell command run as the console user in "/Users/alice".
void asUser(const std::string& script) {
  base::ProcessSpec spec{.path = "runuser", .args = {"-u", "nobody", "--", "sh", "-c", "cd /Users/alice && " + script}};
  auto ran = base::RunProcess(base::Context::Background(), spec.Combined());
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->Success()) << script << ": " << ran->output;
}

// Root's canary folder and the system bundle, which the user's links point at.
void writeRootFiles(const realInstall& real) {
  ASSERT_TRUE(base::MkdirAll(kCanary + "/inner", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(kCanary + "/inner/secret", "root's secret", {.mode = 0600}));
  std::filesystem::copy(real.old_bundle, kSystemApp, std::filesystem::copy_options::recursive);
}

class MacOSInstallHostileUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    real.scene = {.app = kUserApp, .uid = kAliceUID, .gid = kAliceGID};
    real.Build();
  }

  realInstall real;
};

TEST_F(MacOSInstallHostileUserTest, EachSubstitutionIsRefusedAndLeftAlone) {
  if (IsSkipped()) return;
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
    install::inInstallMounts(real.scene, [&] {
      writeRootFiles(real);
      real.WriteOld();
      const treeImage root_before = imageOf("/Applications");
      const treeImage canary_before = imageOf(kCanary);
      const treeImage cli_before = imageOf(kCLI);
      auto tx = install::PrepareMacOSInstall(real.scene.Options(), real.payload);
      ASSERT_TRUE(tx) << tx.error().message();
      if (r.activate_first) {
        ASSERT_TRUE(tx->Activate()) << r.what;
      }
      base::Status got = base::Ok();
      {
        // The user acts when the step makes its first system call.
        bool acted = false;
        install::ScopedDarwinSyscalls acting(install::hookedDarwinSyscalls([&](std::string_view, int, std::string_view) {
          if (!std::exchange(acted, true)) asUser(r.script);
          return 0;
        }));
        got = r.step == at::kActivate ? tx->Activate() : r.step == at::kRestore ? tx->Restore() : tx->Commit();
        EXPECT_TRUE(acted) << r.what;
      }
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message(), r.message) << r.what;
      r.left_alone();
      EXPECT_EQ(imageOf("/Applications"), root_before) << r.what;
      EXPECT_EQ(imageOf(kCanary), canary_before) << r.what;
      // Refused before the command was touched, or after restore had put the old one back.
      if (r.step != at::kCommit) {
        EXPECT_EQ(imageOf(kCLI), cli_before) << r.what;
      }
    });
  }
}

// The user swaps the bundle at the moment root moves it aside: the moved folder is the user's,
// which activation notices; restore puts the snapshot back in place and, like commit, refuses
// to remove the user's folder from the side name.
TEST_F(MacOSInstallHostileUserTest, ASwapInTheMiddleOfActivationIsCaught) {
  if (IsSkipped()) return;
  install::inInstallMounts(real.scene, [&] {
    writeRootFiles(real);
    real.WriteOld();
    const treeImage app_before = imageOf(kUserApp);
    const treeImage root_before = imageOf("/Applications");
    auto tx = install::PrepareMacOSInstall(real.scene.Options(), real.payload);
    ASSERT_TRUE(tx) << tx.error().message();
    {
      bool swapped = false;
      install::ScopedDarwinSyscalls racing(install::hookedDarwinSyscalls([&](std::string_view call, int, std::string_view name) {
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
    const std::string previous = real.scene.SidePaths()[5];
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
}  // namespace trelm::e2e
