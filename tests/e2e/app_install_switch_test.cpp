// `sudo trelm app-install` on a Mac whose Guardian protects: the unified install of v0.5.21 run
// by the stand-in's launchd, protecting a client namespace through a real Shadowsocks server,
// and a v0.5.22 Trelm.app installed over it with the switch behind the barrier the command
// raises itself. A capture on the client's physical veth runs from before `trelm up` to after
// `trelm down`: nothing but the proxy server is ever reached, the new Guardian runs the new
// runtime and protects, the switch record is gone, and the routing tables end as they began;
// `trelm up` starts the console user's menu-bar agent and the app-install starts it again from
// the new bundle; a bare Enter at its question changes nothing. An app-install SIGKILLed after
// each of the switch's steps leaves the barrier holding and its record, and `trelm up` finishes
// the switch.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "console_mac_fixture.h"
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

using e2e::kLauncher;
using e2e::kMenuStarts;

class AppInstallSwitchTest : public e2e::ConsoleMacFixture {};

TEST_F(AppInstallSwitchTest, AProtectingGuardianIsSwitchedBehindTheBarrierWithNothingOutsideTheTunnel) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  auto up = RunInside({kLauncher, "up"}, 100s);
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(up->Success()) << up->output << LaunchdLog();
  ASSERT_EQ(Protection(), "protected") << LaunchdLog();
  EXPECT_THAT(up->output, testing::Not(HasSubstr("the menu bar did not start")));
  EXPECT_EQ(MenuRunning(), "v0.5.21") << "up starts the console user's menu";
  const std::int64_t old_guardian = JobPID();
  ASSERT_GT(old_guardian, 0);

  const std::string bundle = dir_.Join("v0.5.22/Trelm.app");
  e2e::BuildTrelmApp({.path = bundle, .version = "v0.5.22", .menu_starts = kMenuStarts});
  // Asked on a terminal, a bare Enter declines: status 2, and the protecting Guardian and the
  // installed version are as they were.
  base::ProcessSpec asked = Inside({"script", "-qec", std::string(kLauncher) + " app-install --app-source " + bundle,
                                    "/dev/null"});
  asked.stdin_data = "\n";
  auto declined = base::RunProcess(base::Context::Background(), std::move(asked.Combined()));
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_EQ(declined->exit_code, 2) << declined->output;
  EXPECT_THAT(declined->output, HasSubstr("The upgrade has to restart protection."));
  EXPECT_THAT(declined->output, HasSubstr("Canceled, nothing was changed."));
  EXPECT_EQ(JobPID(), old_guardian);
  EXPECT_EQ(InsideOutput({"readlink", "/Library/Application Support/trelm/runtime/current"}), "v0.5.21\n");
  EXPECT_EQ(Protection(), "protected");
  // Each line with the time it came, for the time protection was held behind the barrier.
  std::mutex lines_mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
  base::ProcessSpec spec = Inside({kLauncher, "app-install", "--yes", "--app-source", bundle});
  spec.stdout_to = base::Output::Lines([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(std::string(line), std::chrono::steady_clock::now());
  });
  spec.stderr_to = base::Output::Stdout();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 240s);
  auto installed = base::RunProcess(ctx, std::move(spec));
  cancel();
  ASSERT_TRUE(installed) << installed.error().message();
  {
    std::lock_guard lock(lines_mu);
    for (const auto& [line, at] : lines) installed->output += line + "\n";
  }
  EXPECT_TRUE(installed->Success()) << installed->output << LaunchdLog();
  const auto line_time = [&](std::string_view prefix) -> std::optional<std::chrono::steady_clock::time_point> {
    std::lock_guard lock(lines_mu);
    for (const auto& [line, when] : lines) {
      if (line.starts_with(prefix)) return when;
    }
    return std::nullopt;
  };
  // The hand-over is the last step; the installed line follows it once protection is back.
  if (const auto blocked = line_time("• Blocking all traffic"), back = line_time("✓ Installed Trelm.app");
      blocked && back) {
    std::printf("protection held behind the barrier for %.3f s\n",
                std::chrono::duration<double>(*back - *blocked).count());
  }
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
  EXPECT_THAT(installed->output, testing::Not(HasSubstr("the menu bar did not start")));
  EXPECT_EQ(MenuRunning(), "v0.5.22") << "the menu runs from the new bundle";

  auto down = RunInside({kLauncher, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
  EXPECT_EQ(Tables(), before) << LaunchdLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
}

// A fresh Mac: without a configuration the install only puts the files in place (plan "1");
// once configured, the next install also starts the Guardian with protection off (plan "1, 3").
// The menu runs from the bundle installed last, and nothing ever leaves but to the proxy server.
TEST_F(AppInstallSwitchTest, AFreshMacGetsItsFilesThenItsGuardianOnceConfigured) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_TRUE(InsideSucceeds({"rm", "/etc/trelm/config.yaml"}));
  const auto steps_of = [](const std::string& output) {
    std::string steps;
    for (const auto line : base::Split(output, "\n")) {
      if (line.starts_with("• ")) steps += std::string(line) + "\n";
    }
    return steps;
  };

  const std::string first = dir_.Join("v0.5.21/Trelm.app");
  e2e::BuildTrelmApp({.path = first, .version = "v0.5.21", .menu_starts = kMenuStarts});
  // Run as the installer runs it: the command-line copy inside the bundle.
  auto files_only = RunInside({first + "/Contents/Resources/trelm-cli", "app-install", "--yes", "--app-source", first},
                              120s);
  ASSERT_TRUE(files_only) << files_only.error().message();
  EXPECT_TRUE(files_only->Success()) << files_only->output << LaunchdLog();
  EXPECT_EQ(steps_of(files_only->output), "• Installing the new version's files\n");
  EXPECT_THAT(files_only->output,
              testing::EndsWith("Next: Set Up trelm from the menu bar, or sudo trelm setup <client-link> && sudo "
                                "trelm up\n"));
  EXPECT_EQ(InsideOutput({"readlink", "/Library/Application Support/trelm/runtime/current"}), "v0.5.21\n");
  EXPECT_EQ(JobPID(), 0) << "no Guardian without a configuration";
  EXPECT_EQ(MenuRunning(), "v0.5.21");

  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  const std::string second = dir_.Join("v0.5.22/Trelm.app");
  e2e::BuildTrelmApp({.path = second, .version = "v0.5.22", .menu_starts = kMenuStarts});
  auto with_guardian =
      RunInside({second + "/Contents/Resources/trelm-cli", "app-install", "--yes", "--app-source", second}, 120s);
  ASSERT_TRUE(with_guardian) << with_guardian.error().message();
  EXPECT_TRUE(with_guardian->Success()) << with_guardian->output << LaunchdLog();
  EXPECT_EQ(steps_of(with_guardian->output),
            "• Installing the new version's files\n• Starting the protection service (protection itself stays off)\n");
  EXPECT_THAT(with_guardian->output,
              testing::EndsWith("Installed (protection was not started). To turn it on: sudo trelm up, or use the "
                                "switch in the menu bar.\n"));
  EXPECT_EQ(InsideOutput({"readlink", "/Library/Application Support/trelm/runtime/current"}), "v0.5.22\n");
  EXPECT_GT(JobPID(), 0);
  EXPECT_EQ(Protection(), "off") << LaunchdLog();
  EXPECT_EQ(MenuRunning(), "v0.5.22");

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
    e2e::BuildTrelmApp({.path = bundle, .version = r.version, .menu_starts = kMenuStarts});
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
