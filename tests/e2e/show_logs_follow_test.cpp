// The client's logs followed as a user at a terminal sees them: `ShowLogs` in follow mode runs
// the real `tail -f` under a pseudo-terminal of tmux, in a "/var/log" of the test's own whose
// files were aged with `touch -d`; a line appended afterwards appears, and Ctrl-C ends both.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "private_mounts.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ShowLogsFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    if (!base::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    if (!IsSkipped()) (void)Tmux({"kill-server"});
  }
  base::ProcessResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "-S", socket_});
    return RunProgram({.path = "tmux", .args = std::move(args), .env_add = {"LANG=C.UTF-8"}});
  }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-J", "-t", "follow"}).output; }
  std::string Pane(const std::string& format) {
    return std::string(base::TrimSpace(Tmux({"display-message", "-p", "-t", "follow", format}).output));
  }
  void Shell(const std::string& command) {
    const auto ran = RunProgram({.path = "sh", .args = {"-c", command}});
    ASSERT_EQ(ran.exit_code, 0) << command << ": " << ran.error_output;
  }

  base::TempDir dir_;
  std::string socket_ = dir_.Join("tmux.sock");
};

TEST_F(ShowLogsFollowTest, FollowsTheNewestLogUnderATerminalUntilCtrlC) {
  if (IsSkipped()) return;
  InPrivateMounts({"/var/log"}, [&] {
    // The Guardian's log stopped three days ago; the Core's was written a minute ago.
    Shell("printf 'old guardian line\\n' > /var/log/trelm-guard.log && touch -d '3 days ago' /var/log/trelm-guard.log");
    Shell("printf 'core one\\ncore two\\n' > /var/log/trelm.log && touch -d '1 minute ago' /var/log/trelm.log");

    const auto started = Tmux({"new-session", "-d", "-s", "follow", "-x", "160", "-y", "40", TRELM_INSTALL_DRIVER_PATH,
                               "follow", "5", ";", "set-option", "-p", "remain-on-exit", "on"});
    ASSERT_EQ(started.exit_code, 0) << started.error_output;
    ASSERT_TRUE(WaitUntil([&] { return Screen().find("core two") != std::string::npos; }, 10s)) << Screen();
    const std::string shown = Screen();
    EXPECT_THAT(shown, HasSubstr("==> /var/log/trelm.log(最后写入 1m 前)<==\ncore one\ncore two\n"));
    EXPECT_THAT(shown, Not(HasSubstr("old guardian line")));

    const std::string driver = Pane("#{pane_pid}");
    const std::string tail = std::string(base::TrimSpace(RunProgram({.path = "pgrep", .args = {"-P", driver, "tail"}}).output));
    ASSERT_FALSE(tail.empty()) << "tail -f runs under the driver " << driver;

    Shell("printf 'appended afterwards\\n' >> /var/log/trelm.log");
    EXPECT_TRUE(WaitUntil([&] { return Screen().find("appended afterwards") != std::string::npos; }, 10s)) << Screen();

    ASSERT_EQ(Tmux({"send-keys", "-t", "follow", "C-c"}).exit_code, 0);
    EXPECT_TRUE(WaitUntil([&] { return Pane("#{pane_dead}") == "1"; }, 10s)) << Screen();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists("/proc/" + tail); }, 10s)) << "tail -f outlived Ctrl-C";
  });
}

}  // namespace
}  // namespace trelm::e2e
