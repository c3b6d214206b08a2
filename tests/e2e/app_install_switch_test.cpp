// `sudo trelm app-install` on a Mac whose Guardian protects: the unified install of v0.5.21 run
// by the stand-in's launchd, protecting a client namespace through a real Shadowsocks server,
// and a v0.5.22 Trelm.app installed over it with the switch behind the barrier the command
// raises itself. A capture on the client's physical veth runs from before `trelm up` to after
// `trelm down`: nothing but the proxy server is ever reached, the new Guardian runs the new
// runtime and protects, the switch record is gone, and the routing tables end as they began.
// An app-install SIGKILLed after each of the switch's steps leaves the barrier holding and its
// record, and `trelm up` finishes the switch.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "guardian_daemon_fixture.h"
#include "install/unified_install.h"
#include "pid_namespace.h"
#include "private_mounts.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr char kGuardTarget[] = "system/com.orvane.trelm.guard";
constexpr char kLauncher[] = "/usr/local/bin/trelm";
constexpr char kConsoleName[] = "trelm-console";
constexpr int kConsole = 1501;

class AppInstallSwitchTest : public e2e::GuardianDaemonFixture {
 protected:
  std::int64_t JobPID() {
    auto printed = RunInside({TRELM_MACOS_STANDIN_PATH, "launchctl", "print", kGuardTarget});
    if (!printed || !printed->Success()) return 0;
    const auto at = printed->output.find("\tpid = ");
    return at == std::string::npos ? 0 : std::atoll(printed->output.c_str() + at + 7);
  }
  std::string LaunchdLog() { return InsideOutput({"cat", "/var/log/trelm-guard.err.log"}); }

  // The installed layout's folders and the console user's home, the namespace's own; the
  // console user an account of the namespace's own account file.
  void PrepareTheMac() {
    for (const char* folder : {"/Applications", "/Library", "/usr/local/bin", "/Users"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", "/Library/LaunchDaemons", "/Library/Logs"}));
    ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
    const std::string home = std::string("/Users/") + kConsoleName;
    const std::string passwd = dir_.Join("passwd");
    ASSERT_TRUE(base::WriteFileAtomic(passwd,
                                      base::ReadFile("/etc/passwd").value_or("") + kConsoleName + ":x:" +
                                          std::to_string(kConsole) + ":" + std::to_string(kConsole) + "::" + home +
                                          ":/bin/sh\n",
                                      {.mode = 0644}));
    const std::string group = dir_.Join("group");
    ASSERT_TRUE(base::WriteFileAtomic(group,
                                      base::ReadFile("/etc/group").value_or("") + kConsoleName + ":x:" +
                                          std::to_string(kConsole) + ":\n",
                                      {.mode = 0644}));
    ASSERT_TRUE(InsideSucceeds({"mount", "--bind", passwd, "/etc/passwd"}));
    ASSERT_TRUE(InsideSucceeds({"mount", "--bind", group, "/etc/group"}));
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", home}));
    ASSERT_TRUE(InsideSucceeds({"chown", std::to_string(kConsole) + ":" + std::to_string(kConsole), home}));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("standin"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("standin/console-user"), std::to_string(kConsole) + "\n"));
  }

  void InstallTheApp() {
    const std::string bundle = dir_.Join("v0.5.21/Trelm.app");
    e2e::BuildTrelmApp({.path = bundle, .version = "v0.5.21", .menu_starts = dir_.Join("menu-starts")});
    e2e::InMountsOf(pid_ns_->init(), [&] {
      auto installed = install::UnifiedInstall({.BundlePath = bundle});
      ASSERT_TRUE(installed) << installed.error().message();
    });
  }
};

TEST_F(AppInstallSwitchTest, AProtectingGuardianIsSwitchedBehindTheBarrierWithNothingOutsideTheTunnel) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  auto up = RunInside({kLauncher, "up"}, 100s);
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(up->Success()) << up->output << LaunchdLog();
  ASSERT_EQ(Protection(), "protected") << LaunchdLog();
  const std::int64_t old_guardian = JobPID();
  ASSERT_GT(old_guardian, 0);

  const std::string bundle = dir_.Join("v0.5.22/Trelm.app");
  e2e::BuildTrelmApp({.path = bundle, .version = "v0.5.22", .menu_starts = dir_.Join("menu-starts")});
  auto installed = RunInside({kLauncher, "app-install", "--yes", "--app-source", bundle}, 240s);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installed->Success()) << installed->output << LaunchdLog();
  // The plan of a protecting Guardian: barrier up, the old Guardian stopped, the files, the new
  // Guardian started, the hand-over.
  std::size_t at = 0;
  for (const std::string step : {"• Blocking all traffic while protection restarts (nothing leaves unprotected)\n",
                                 "• Stopping the old protection service\n", "• Installing the new version's files\n",
                                 "• Starting the new protection service\n",
                                 "• Handing over to the new version and restoring protection\n"}) {
    const std::size_t found = installed->output.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << "in order in:\n" << installed->output;
    if (found != std::string::npos) at = found + step.size();
  }
  EXPECT_THAT(installed->output, testing::Not(HasSubstr("• Stopping protection")));
  EXPECT_THAT(installed->output, HasSubstr("✓ Installed Trelm.app v0.5.22 → /Applications/Trelm.app\n"));
  EXPECT_THAT(installed->output, HasSubstr("The upgrade is done, and protection was restored to whatever it was "
                                           "before it started.\n"));
  EXPECT_EQ(InsideOutput({"readlink", "/Library/Application Support/trelm/runtime/current"}), "v0.5.22\n");
  EXPECT_FALSE(Alive(old_guardian)) << "the old Guardian is gone";
  const std::int64_t new_guardian = JobPID();
  EXPECT_GT(new_guardian, 0);
  EXPECT_NE(new_guardian, old_guardian);
  EXPECT_EQ(Protection(), "protected") << LaunchdLog();
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/var/lib/trelm/switch-handoff.json"})) << "the switch record is gone";

  auto down = RunInside({kLauncher, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
  EXPECT_EQ(Tables(), before) << LaunchdLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
}

// The app-install killed (SIGKILL) as soon as it announces `next_step`, that is right after the
// step before it.
struct killedInstall {
  std::mutex mu;
  std::string output;
  bool killed = false;
};

TEST_F(AppInstallSwitchTest, AnInstallKilledAfterEachStepLeavesTheBarrierAndUpFinishesTheSwitch) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  struct round {
    std::string after;      // the step done when the install dies
    std::string next_step;  // the line announcing the step it never finishes
    std::string version;
  };
  const std::vector<round> rounds = {
      {"barrier up", "• Stopping the old protection service", "v0.5.22"},
      {"old Guardian stopped", "• Installing the new version's files", "v0.5.23"},
      {"files installed", "• Starting the new protection service", "v0.5.24"},
      {"new Guardian started", "• Handing over to the new version and restoring protection", "v0.5.25"},
  };
  for (const round& r : rounds) {
    SCOPED_TRACE(r.after);
    auto up = RunInside({kLauncher, "up"}, 100s);
    ASSERT_TRUE(up && up->Success()) << (up ? up->output : up.error().message()) << LaunchdLog();
    ASSERT_EQ(Protection(), "protected") << LaunchdLog();

    const std::string bundle = dir_.Join(r.version + "/Trelm.app");
    e2e::BuildTrelmApp({.path = bundle, .version = r.version, .menu_starts = dir_.Join("menu-starts")});
    killedInstall seen;
    base::ProcessSpec spec = Inside({kLauncher, "app-install", "--yes", "--app-source", bundle});
    std::atomic<pid_t> wrapper{0};
    spec.stdout_to = base::Output::Lines([&](std::string_view line) {
      std::lock_guard lock(seen.mu);
      seen.output += std::string(line) + "\n";
      if (seen.killed || line != r.next_step) return;
      // nsenter forks the program into the namespace: its first child is the app-install.
      if (const pid_t child = e2e::FirstChild(wrapper.load()); child > 0 && ::kill(child, SIGKILL) == 0) seen.killed = true;
    });
    spec.stderr_to = base::Output::Stdout();
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    wrapper = (*started)->pid();
    (void)(*started)->Wait();
    {
      std::lock_guard lock(seen.mu);
      ASSERT_TRUE(seen.killed) << seen.output;
    }
    EXPECT_TRUE(InsideSucceeds({"test", "-e", "/var/lib/trelm/switch-handoff.json"})) << "the switch record stays";

    auto finished = RunInside({kLauncher, "up"}, 150s);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_TRUE(finished->Success()) << finished->output << LaunchdLog();
    EXPECT_EQ(Protection(), "protected") << LaunchdLog();
    EXPECT_FALSE(InsideSucceeds({"test", "-e", "/var/lib/trelm/switch-handoff.json"})) << "the switch is finished";

    auto down = RunInside({kLauncher, "down"}, 100s);
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
    EXPECT_EQ(Tables(), before) << LaunchdLog();
  }
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
}

}  // namespace
}  // namespace trelm
