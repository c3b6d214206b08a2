// `sudo trelm uninstall` on a Mac whose Guardian protects and then stops answering (stopped
// with SIGSTOP while its Core, routes and DNS takeover stay): the uninstall first runs the
// forced teardown of `trelm down`, so no route, rule or DNS change outlives the programs it
// deletes, and the routing tables end as they were before the install; the console user, who
// turned "~/Library/LaunchAgents" into a link to a root-owned folder holding a menu agent of
// root's own, finds that file as it was. A capture on the client's physical veth runs
// throughout: nothing but the proxy server is reached.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console_mac_fixture.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class UninstallE2ETest : public e2e::ConsoleMacFixture {};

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

}  // namespace
}  // namespace trelm
