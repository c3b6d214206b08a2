// The unified install of a Trelm.app built from this build, in a mount namespace whose
// "/Applications", "/Library", "/usr/local/bin", "/Users" and "/var/log" are private: the
// application, the runtime's current version, the launcher on the PATH, the Guardian's unit
// and the console user's agent all in place, the launcher running the installed program, a
// second install converging, and a hostile console user's links never leading root out of
// that user's home.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "console_user.h"
#include "install/menu_agent.h"
#include "install/unified_install.h"
#include "private_mounts.h"
#include "support/netns.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kVersion = "v0.5.21";
const std::string kHome = kConsoleHome;
constexpr uid_t kConsole = kConsoleUID;
const std::string kApp = "/Applications/Trelm.app";
const std::string kAgents = kHome + "/Library/LaunchAgents";
const std::string kAgent = kAgents + "/com.orvane.trelm.menu.plist";

struct stat StatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every entry under the roots (links not followed): type and mode, owner, a file's digest and
// a link's target.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> entries;
  auto add = [&](const fs::path& path) {
    const auto st = StatOf(path.string());
    std::string shown = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) shown += " " + base::Sha256Hex(base::ReadFile(path.string()).value_or("?"));
    if (S_ISLNK(st.st_mode)) shown += " -> " + fs::read_symlink(path).string();
    entries[path.string()] = shown;
  };
  for (const auto& root : roots) {
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  }
  return entries;
}

class UnifiedInstallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::SkipUnlessRoot(); }

  void Inside(const std::function<void()>& body) {
    // "/var/log" too: the Guardian's unit comes with its log files.
    InPrivateMounts({"/Applications", "/Library", "/usr/local/bin", "/Users", "/var/log"}, [&] {
      ASSERT_NO_FATAL_FAILURE(AddTheConsoleUser(accounts_));
      fs::create_directories("/Library/LaunchDaemons");
      BuildTrelmApp({.path = source_.Join("Trelm.app"), .version = kVersion, .menu_starts = source_.Join("menu-starts")});
      body();
    });
  }
  base::Result<install::UnifiedInstallResult> Install() {
    return install::UnifiedInstall({.BundlePath = source_.Join("Trelm.app"),
                                    .ConsoleHome = kHome,
                                    .ConsoleUID = static_cast<int>(kConsole),
                                    .ConsoleGID = static_cast<int>(kConsole)});
  }
  base::TempDir source_;
  base::TempDir accounts_;
};

TEST_F(UnifiedInstallE2ETest, InstallsTheWholeSystemAndTheLauncherRunsIt) {
  Inside([&] {
    auto first = Install();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Version, kVersion);
    EXPECT_TRUE(first->BridgeReplaced);

    EXPECT_EQ(StatOf(kApp).st_uid, 0u);
    EXPECT_EQ(StatOf(kApp + "/Contents/MacOS/TrelmMenu").st_uid, 0u);
    EXPECT_EQ(fs::read_symlink(std::string(install::kRuntimeRoot) + "/current").string(), kVersion);
    const auto launcher = StatOf("/usr/local/bin/trelm");
    EXPECT_EQ(launcher.st_uid, 0u);
    EXPECT_EQ(launcher.st_mode & 07777, 0755u);
    EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value_or(""), base::ReadFile(TRELM_BRIDGE_PATH).value_or("?"));
    EXPECT_THAT(base::ReadFile(std::string(install::kGuardianPlistPath)).value_or(""),
                HasSubstr("<string>/usr/local/bin/trelm</string>\n"
                          "    <string>guardian</string>\n"));
    EXPECT_EQ(StatOf(kAgent).st_uid, kConsole);
    EXPECT_EQ(StatOf(kAgents).st_uid, kConsole);
    EXPECT_EQ(base::ReadFile(kAgent).value_or(""),
              install::MenuAgentPlistText(kApp + "/Contents/MacOS/TrelmMenu", kHome + "/Library/Logs/trelm"));

    const auto version = RunProgram({.path = "/usr/local/bin/trelm", .args = {"--version"}});
    EXPECT_EQ(version.exit_code, 0) << version.error_output;
    EXPECT_EQ(version.output, "trelm version " + kVersion + "\n");

    // The second install converges: nothing that was equal is written again.
    const auto agent = StatOf(kAgent);
    auto second = Install();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->BridgeReplaced);
    EXPECT_EQ(StatOf("/usr/local/bin/trelm").st_ino, launcher.st_ino);
    EXPECT_EQ(StatOf(kAgent).st_ino, agent.st_ino);
    EXPECT_EQ(RunProgram({.path = "/usr/local/bin/trelm", .args = {"--version"}}).output,
              "trelm version " + kVersion + "\n");
  });
}

TEST_F(UnifiedInstallE2ETest, AHostileConsoleUsersLinksLeaveEveryRootFileAsItWas) {
  Inside([&] {
    // Root's own files the user aims at.
    fs::create_directories("/Library/canary/folder");
    ASSERT_TRUE(base::WriteFileAtomic("/Library/canary/folder/secret", "root's secret", {.mode = 0600}));
    ASSERT_TRUE(base::WriteFileAtomic("/Library/canary/file", "root's file", {.mode = 0644}));
    ASSERT_TRUE(Install());
    // Everything root owns outside the user's home, the canaries included.
    const std::vector<std::string> outside = {"/Applications", "/Library", "/usr/local/bin", "/var/log"};
    const auto before = Snapshot(outside);

    const std::vector<std::string> plants = {
        "rm -rf " + kAgents + " && ln -s /Library/canary/folder " + kAgents,
        "rm -rf " + kAgents + " && mkdir " + kAgents + " && ln -s /Library/canary/file " + kAgent,
        "mkdir -p " + kHome + "/Applications && ln -s " + kApp + " " + kHome + "/Applications/Trelm.app",
    };
    for (const auto& plant : plants) {
      SCOPED_TRACE(plant);
      const auto ran = RunProgram({.path = "runuser", .args = {"-u", kConsoleName, "--", "sh", "-c", plant}});
      ASSERT_EQ(ran.exit_code, 0) << ran.error_output;
      (void)Install();
      EXPECT_EQ(Snapshot(outside), before);
      EXPECT_EQ(StatOf(kApp).st_uid, 0u);
      EXPECT_TRUE(fs::exists(kApp + "/Contents/MacOS/TrelmMenu"));
    }
    EXPECT_TRUE(S_ISREG(StatOf(kAgent).st_mode));
    EXPECT_EQ(StatOf(kAgent).st_uid, kConsole);
  });
}

}  // namespace
}  // namespace trelm::e2e
