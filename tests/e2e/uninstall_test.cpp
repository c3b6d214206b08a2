// `sudo trelm uninstall` on a Mac whose Guardian protects and then stops answering (stopped
// with SIGSTOP while its Core, routes and DNS takeover stay): the uninstall first runs the
// forced teardown of `trelm down`, so no route, rule or DNS change outlives the programs it
// deletes, and the routing tables end as they were before the install; the console user, who
// turned "~/Library/LaunchAgents" into a link to a root-owned folder holding a menu agent of
// root's own, finds that file as it was. And on a Mac whose Guardian holds an update left
// needing the user behind its barrier: refused while it blocks, and once `trelm down` has left
// it in needs-attention, the forced teardown first and then exactly the plan's paths removed.
// A capture on the client's physical veth runs throughout: nothing but the proxy server is
// reached.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console_mac_fixture.h"
#include "update_attention.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class UninstallE2ETest : public e2e::ConsoleMacFixture {
 protected:
  // Every path under the folders the uninstall may touch, one a line, sorted.
  std::string Paths() {
    return InsideOutput({"sh", "-c",
                         "find /Applications /Library /usr/local/bin /Users /etc/trelm /var/lib/trelm | LC_ALL=C sort"});
  }
};

// The lines of `paths` that are neither one of `removed` nor under one.
std::string Without(const std::string& paths, const std::vector<std::string>& removed) {
  std::string kept;
  for (std::string_view line : base::Split(paths, "\n")) {
    if (line.empty()) continue;
    const bool gone = std::any_of(removed.begin(), removed.end(), [&](const std::string& path) {
      return line == path || line.starts_with(path + "/");
    });
    if (!gone) kept += std::string(line) + "\n";
  }
  return kept;
}

// The lines of `now` but the incident reports that were not among `before`.
std::string WithoutReportsAddedSince(const std::string& before, const std::string& now) {
  std::string kept;
  for (std::string_view line : base::Split(now, "\n")) {
    if (line.empty()) continue;
    const bool new_report = line.starts_with("/var/lib/trelm/reports/") &&
                            before.find("\n" + std::string(line) + "\n") == std::string::npos;
    if (!new_report) kept += std::string(line) + "\n";
  }
  return kept;
}

TEST_F(UninstallE2ETest, AGuardianThatStoppedAnsweringIsTornDownFirstAndNoLinkIsFollowed) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  auto up = RunInside({e2e::kLauncher, "up"}, 100s);
  ASSERT_TRUE(up && up->Success()) << (up ? up->output : up.error().message()) << LaunchdLog();
  ASSERT_EQ(Protection(), "protected") << LaunchdLog();

  // Root's own agent folder, and the user's agents folder made a link to it.
  const std::string agents = e2e::kConsoleHome + "/Library/LaunchAgents";
  const std::string roots_agent = "root's own agent, not trelm's\n";
  ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", "/Library/RootAgents"}));
  ASSERT_TRUE(InsideSucceeds({"sh", "-c", "printf %s \"$1\" > /Library/RootAgents/com.orvane.trelm.menu.plist", "sh",
                              roots_agent}));
  ASSERT_TRUE(InsideSucceeds({"runuser", "-u", e2e::kConsoleName, "--", "sh", "-c",
                              "rm -rf '" + agents + "' && ln -s /Library/RootAgents '" + agents + "'"}));

  const std::int64_t guardian = JobPID();
  ASSERT_GT(guardian, 0) << InsideOutput({TRELM_MACOS_STANDIN_PATH, "launchctl", "print", e2e::kGuardTarget})
                         << LaunchdLog();
  ASSERT_TRUE(InsideSucceeds({"kill", "-STOP", std::to_string(guardian)}));
  auto removed = RunInside({e2e::kLauncher, "uninstall"}, 120s);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->Success()) << removed->output;
  EXPECT_THAT(removed->output, HasSubstr("✓ Deleted /usr/local/bin/trelm\n"));
  EXPECT_THAT(removed->output, testing::EndsWith("  /etc/trelm\n  /var/lib/trelm\n"));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/usr/local/bin/trelm"}));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/Applications/Trelm.app"}));
  EXPECT_TRUE(InsideSucceeds({"test", "-f", "/etc/trelm/config.yaml"}));
  EXPECT_EQ(InsideOutput({"cat", "/Library/RootAgents/com.orvane.trelm.menu.plist"}), roots_agent)
      << "nothing was removed through the user's link";
  EXPECT_EQ(InsideOutput({"pgrep", "-c", "-f", "trelm run"}), "0\n") << "no Core is left";

  EXPECT_EQ(Tables(), before) << removed->output;
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty());
}

TEST_F(UninstallE2ETest, AnUpdateLeftNeedingAttentionIsRefusedWhileItBlocksAndRemovedOnceDown) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  e2e::InMountsOf(pid_ns_->init(), [&] { ASSERT_NO_FATAL_FAILURE(e2e::LeaveTheUpdateNeedingAttention(server_ip_)); });

  // The Guardian launchd starts finds the update and holds the machine behind its barrier.
  auto up = RunInside({e2e::kLauncher, "up"}, 100s);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(up->Success()) << up->output;
  EXPECT_THAT(up->output, HasSubstr("update_needs_attention"));
  ASSERT_TRUE(e2e::WaitUntil([&] { return Status().value("last_error", "") == "update_restore_failed"; }, 60s))
      << LaunchdLog();
  ASSERT_EQ(Protection(), "blocked");
  const std::string installed = Paths();
  auto refused = RunInside({e2e::kLauncher, "uninstall"}, 60s);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->exit_code, 1) << refused->output;
  EXPECT_THAT(refused->output, HasSubstr("protection is still running: run sudo trelm down before uninstalling"));
  // A report of the failure the Guardian met may land meanwhile, as below.
  EXPECT_EQ(WithoutReportsAddedSince(installed, Paths()), installed) << "nothing removed";
  EXPECT_EQ(Protection(), "blocked");

  auto down = RunInside({e2e::kLauncher, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
  const nlohmann::json status = Status();
  ASSERT_EQ(status.value("protection_state", ""), "needs_attention") << status.dump();
  EXPECT_EQ(status.value("desired", ""), "off");
  EXPECT_EQ(status.value("last_error", ""), "update_restore_failed");

  const std::string kept = Paths();
  auto removed = RunInside({e2e::kLauncher, "uninstall"}, 120s);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->Success()) << removed->output;
  EXPECT_THAT(removed->output, testing::Not(HasSubstr("!"))) << "every step done";
  EXPECT_THAT(removed->output, testing::EndsWith("  /etc/trelm\n  /var/lib/trelm\n"));
  const std::string agents = e2e::kConsoleHome + "/Library/LaunchAgents/";
  // The Guardian files its incident reports on a thread of its own, so one of a failure it met
  // before `kept` was listed may land in the kept folder while the uninstall runs.
  EXPECT_EQ(WithoutReportsAddedSince(kept, Paths()),
            Without(kept, {"/Library/LaunchDaemons/com.orvane.trelm.guard.plist", "/usr/local/bin/trelm",
                           "/var/lib/trelm/core-process.json", "/var/lib/trelm/guardian-state.json",
                           "/var/lib/trelm/upgrade-intent.json", "/var/lib/trelm/maintenance-hold.json",
                           "/var/lib/trelm/throughput-history.json", "/Library/Application Support/trelm/runtime",
                           "/Applications/Trelm.app", "/Library/LaunchDaemons/com.orvane.trelm.helper.plist",
                           "/Library/Application Support/trelm/helper", agents + "com.orvane.trelm.menu.plist",
                           agents + "com.legacy.trelm.menu.plist"}))
      << removed->output;
  EXPECT_EQ(JobPID(), 0) << "the Guardian's job is gone";
  EXPECT_EQ(InsideOutput({"pgrep", "-c", "-f", "trelm (guardian|run)"}), "0\n") << "no Guardian or Core is left";

  EXPECT_EQ(Tables(), before) << removed->output;
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty());
}

}  // namespace
}  // namespace trelm
