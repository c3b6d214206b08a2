// The network guard's system commands through the macOS stand-in: pgrep over the real
// process table (never counting the stand-in, whose own command line holds the pattern) and
// scutil's proxy and VPN lists and the computer name from fixtures.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "guardian/fleet/member_record.h"
#include "platform/system_command.h"
#include "supervisor/guard/network_guard.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using supervisor::ReadSystemCommand;

class GuardCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    ::setenv("TRELM_STANDIN_STATE_DIR", dir_.path().c_str(), 1);
  }
  void Fixture(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Join(name), std::ios::trunc) << text;
  }

  base::TempDir dir_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(GuardCommandsTest, PgrepSeesOtherProcessesButNeverTheStandIn) {
  // The process id keeps the marker apart from that of another run at the same time.
  const std::string marker = "trelm-guard-marker-" + std::to_string(::getpid());
  EXPECT_FALSE(supervisor::AnyProcessDetected(ctx_, ReadSystemCommand, {marker}));

  auto [running, stop] = base::WithCancel(ctx_);
  // exec -a puts the marker into the command line of sleep itself and replaces the shell, so no
  // child is left behind it.
  base::ProcessSpec spec{.path = "bash", .args = {"-c", "exec -a " + marker + " sleep 30"}};
  auto holder = base::Process::Start(running, std::move(spec));
  ASSERT_TRUE(holder) << holder.error().message();
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    // The first pattern matches nothing, so this also shows that a later pattern in the list is
    // enough.
    seen = supervisor::AnyProcessDetected(ctx_, ReadSystemCommand, {"no-such-" + marker, marker});
  }
  EXPECT_TRUE(seen);
  // Cancelled before Wait, which could otherwise last the full 30 s of the sleep.
  stop();
  (*holder)->Wait();
}

TEST_F(GuardCommandsTest, ScutilAnswersFromFixturesAndIsQuietWithout) {
  EXPECT_EQ(supervisor::SystemProxyWarning(ctx_, ReadSystemCommand).Name, "");
  EXPECT_EQ(supervisor::PacketTunnelWarning(ctx_, ReadSystemCommand).Name, "");

  // HTTP is off and SOCKS is on: one enabled kind of proxy must be enough for the warning.
  Fixture("scutil-proxy.txt", "<dictionary> {\n  HTTPEnable : 0\n  SOCKSEnable : 1\n}\n");
  Fixture("scutil-nc-list.txt",
          "Available network connection services in the current set (*=enabled):\n"
          "* (Connected)      5A6B7C8D-0000 VPN (com.example.vpn) \"Office\"  [VPN:com.example.vpn]\n");
  EXPECT_EQ(supervisor::SystemProxyWarning(ctx_, ReadSystemCommand).Name, "system_proxy");
  EXPECT_EQ(supervisor::PacketTunnelWarning(ctx_, ReadSystemCommand).Detail,
            "macOS VPN service active: Office");
}

TEST_F(GuardCommandsTest, ScutilNamesTheComputerForAFleetMembersDevice) {
  // The control byte and the newline must go, while the inner space and the curly apostrophe stay.
  Fixture("scutil-computer-name.txt", "Ana’s MacBook\x01 Pro\n");
  EXPECT_EQ(guardian::liveDeviceName(), "Ana’s MacBook Pro");
  Fixture("scutil-computer-name.txt", " \t\n");
  char host[256] = {};
  // One byte less than the buffer, so the last zero stays as the terminator even if the name is
  // cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(guardian::liveDeviceName(), guardian::cleanDeviceName(host)) << "blank: the host name";
}

}  // namespace
}  // namespace trelm
