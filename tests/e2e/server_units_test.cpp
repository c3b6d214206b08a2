// The proxy server's systemd units as the server-host commands write them: in the real
// "/etc/systemd/system" (a private one of the test's own mount namespace), with a recording
// `systemctl` first on the PATH, since no systemd runs as process 1 here. systemd itself checks
// every unit written, offline, and the recording shows what systemd was told and in what order.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "install/server_units.h"
#include "private_mounts.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// Puts a shell script named systemctl ahead of the rest of PATH, so the install functions run as
// they are while each command they give is appended to a file. The test writes, enables, verifies
// and removes units inside a private mount, then compares the whole recording in order. PATH
// belongs to the process, so SetUp saves it before the change and TearDown restores it. The
// recording lies in the temporary directory, outside the mounted path.
class ServerUnitsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    if (!base::LookPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    ASSERT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    // "$*" joins the arguments with spaces, so one call becomes one line such as "enable --now
    // trelm-server.service", and >> keeps the calls in order.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bin/systemctl"),
                                      "#!/bin/sh\necho \"$*\" >> " + dir_.Join("calls") + "\n", {.mode = 0755}));
    const char* path = std::getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    path_ = path ? path : "";
    ::setenv("PATH", (dir_.Join("bin") + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    // googletest runs TearDown after a skipped SetUp too; path_ is still empty then, and restoring
    // it would blank PATH.
    if (!IsSkipped()) ::setenv("PATH", path_.c_str(), 1);
  }
  std::vector<std::string> Calls() {
    // No file yet means no calls yet, so a failed read counts as empty text.
    const std::string text = base::ReadFile(dir_.Join("calls")).value_or("");
    std::vector<std::string> lines;
    for (auto line : base::Split(text, "\n")) {
      if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
  }
  // systemd can warn about a setting it ignores and still exit with 0, so any text on standard
  // error fails the unit as well.
  static void Verify(const std::string& unit) {
    SCOPED_TRACE(unit);
    const auto ran = RunProgram({.path = "systemd-analyze", .args = {"verify", "--man=no", unit}});
    EXPECT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
    EXPECT_EQ(ran.error_output, "");
  }

  base::TempDir dir_;
  std::string path_;
};

TEST_F(ServerUnitsE2ETest, TheServerHostsUnitsFromInstallToUninstall) {
  if (IsSkipped()) return;
  InPrivateMounts({"/etc/systemd/system"}, [&] {
    // systemd-analyze also checks that the command exists and is executable, hence the path of the
    // real binary.
    const std::string serve = std::string(TRELM_EXE_PATH) + " serve -c /etc/trelm/server.yaml";
    const std::string share = std::string(TRELM_EXE_PATH) + " serve -c /etc/trelm/shares/alpha.yaml";
    const std::string store = std::string(TRELM_EXE_PATH) + " server sync-store";
    const std::vector<std::pair<std::string, std::function<base::Status()>>> steps = {
        {"write server", [&] { return install::WriteServerUnit(serve); }},
        {"enable server", [] { return install::EnableServer(); }},
        {"write share", [&] { return install::WriteShareUnit("alpha", share); }},
        {"enable share", [] { return install::EnableShare("alpha"); }},
        {"write store", [&] { return install::WriteSyncStoreUnit(store); }},
        {"enable store", [] { return install::EnableSyncStore(); }},
        {"rewrite server", [&] { return install::WriteServerUnit(serve); }},
        {"restart server", [] { return install::RestartServer(); }},
    };
    for (const auto& [name, step] : steps) {
      const auto done = step();
      EXPECT_TRUE(done) << name << ": " << (done ? "" : done.error().message());
    }
    EXPECT_TRUE(install::ServerUnitInstalled());
    for (const char* unit : {"trelm-server.service", "trelm-share-alpha.service", "trelm-sync-store.service"}) {
      Verify(std::string("/etc/systemd/system/") + unit);
    }

    // A share name that would smuggle a second setting in is refused before anything is
    // written or told.
    const auto calls_before = Calls();
    EXPECT_FALSE(install::WriteShareUnit("x\nExecStartPre=/bin/sh", share));
    // This shows only that systemctl was not called; a unit file written for the refused name
    // would turn up in the directory listing at the end.
    EXPECT_EQ(Calls(), calls_before);

    // Removing a share that was never installed must succeed and call nothing.
    const std::vector<std::pair<std::string, std::function<base::Status()>>> removals = {
        {"disable server", [] { return install::DisableServer(); }},
        {"uninstall share", [] { return install::UninstallShare("alpha"); }},
        {"uninstall a share never installed", [] { return install::UninstallShare("never-installed"); }},
        {"uninstall server", [] { return install::UninstallServer(); }},
    };
    for (const auto& [name, removal] : removals) {
      const auto done = removal();
      EXPECT_TRUE(done) << name << ": " << (done ? "" : done.error().message());
    }
    EXPECT_FALSE(install::ServerUnitInstalled());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("/etc/systemd/system")) left.push_back(entry.path().filename());
    // The exact match relies on the private directory starting empty, and on the recording
    // systemctl creating no links for enabled units.
    EXPECT_EQ(left, std::vector<std::string>{"trelm-sync-store.service"});
  });
  // The eight steps give the first eight lines, one each. The removals add one, two, none and two:
  // uninstalling the server disables it again although it was already disabled.
  EXPECT_THAT(Calls(), ElementsAreArray({"daemon-reload", "enable --now trelm-server.service", "daemon-reload",
                                         "enable --now trelm-share-alpha.service", "daemon-reload",
                                         "enable --now trelm-sync-store.service", "daemon-reload",
                                         "restart trelm-server.service", "disable --now trelm-server.service",
                                         "disable --now trelm-share-alpha.service", "daemon-reload",
                                         "disable --now trelm-server.service", "daemon-reload"}));
}

}  // namespace
}  // namespace trelm::e2e
