// `sudo trelm fleet join '<code>' --yes` on a Mac where trelm is not set up yet, end to end: the
// administrator's real Guardian runs the fleet of tokyo and osaka (v2ray VLESS beside the real
// sync store) and makes Ana's code; on a second Mac with no trelm configuration, on a link of
// its own to tokyo, with launchd the macOS stand-in's, the join sets trelm up from the code's
// server and Ana's credential (installing itself and the Guardian's unit), turns protection on
// through that Guardian and joins. The trelm run there carries the stand-in cores, as a
// released trelm carries its own, since a fresh machine has no configuration to name one.
#include <gmock/gmock.h>

#include "fleet_fixture.h"
#include "fleet_mac.h"
#include "guardian/fleet/member_state.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kFreshMac[] = "Ana\u2019s new Mac";

class FleetFreshJoinE2ETest : public FleetE2EFixture {
 protected:
  // A Mac's own folders, without anything of trelm's in them yet.
  void PrepareFreshMac() {
    const FleetMac::Setup setup{.name = "f",
                                .subnet = "10.246." + std::to_string(::getpid() % 250 + 1) + ".",
                                .computer_name = kFreshMac,
                                .nameserver = server_ip_,
                                .env = extra_env_};
    ASSERT_NO_FATAL_FAILURE(mac_.Prepare(setup, *server_, dir_.Join("mac-f")));
    for (const char* folder : {"/Library", "/usr/local/bin"}) ASSERT_TRUE(mac_.pid().MountTmpfs(folder, 0755));
    ASSERT_EQ(Run(mac_.Inside({"mkdir", "-m", "0755", "/Library/LaunchDaemons", "/Library/Logs"})).exit_code, 0);
    ASSERT_NE(Run(mac_.Inside({"test", "-e", "/etc/trelm/config.yaml"})).exit_code, 0);
  }
  static base::ProcessResult Run(base::ProcessSpec spec) {
    spec.stdin_data = "";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }
  std::string MacLogs() {
    return mac_.InsideOutput({"sh", "-c", "tail -n 60 /var/log/trelm-guard.log /var/log/trelm-guard.err.log "
                                          "/var/log/trelm.log 2>&1"});
  }

  FleetMac mac_;
};

TEST_F(FleetFreshJoinE2ETest, SudoJoinSetsTrelmUpTurnsProtectionOnAndJoins) {
  if (IsSkipped()) return;
  if (!base::LookPath("sudo")) GTEST_SKIP() << "sudo is not installed";
  InvitedMember ana;
  ASSERT_NO_FATAL_FAILURE(InviteAnaAndProtect(ana));
  ASSERT_NO_FATAL_FAILURE(PrepareFreshMac());

  // sudo keeps only the stand-ins' settings of the environment.
  const auto joined = Run(mac_.Inside(
      {"sudo",
       "--preserve-env=TRELM_MACOS_STANDIN,TRELM_STANDIN_STATE_DIR,TRELM_STANDIN_RESOLV_CONF,TRELM_STANDIN_VLESS,"
       "TRELM_FLEET_RETRY_EVERY",
       TRELM_STANDIN_CORES_EXE_PATH, "fleet", "join", ana.code, "--yes"}));
  ASSERT_EQ(joined.exit_code, 0) << joined.output << joined.error_output << MacLogs();
  EXPECT_THAT(joined.output, HasSubstr("Setting up trelm with Ops's server tokyo…\n"));
  EXPECT_THAT(joined.output, testing::EndsWith("✓ this device shows up on the admin's Devices page within a few minutes\n"));
  const std::string config = mac_.InsideOutput({"cat", "/etc/trelm/config.yaml"});
  EXPECT_THAT(config, HasSubstr(ana.uuid + "@" + tokyo_ip_)) << config;
  EXPECT_THAT(config, HasSubstr(ana.uuid + "@" + osaka_ip_)) << "the join adds the fleet's other server\n" << config;
  EXPECT_EQ(Run(mac_.Inside({"test", "-f", "/Library/LaunchDaemons/com.orvane.trelm.guard.plist"})).exit_code, 0);
  const auto status = Run(mac_.Inside({"/usr/local/bin/trelm", "status", "--json"}));
  EXPECT_THAT(status.output, HasSubstr("\"protected\"")) << status.output << status.error_output;

  // The administrator sees the new Mac once it has pulled the fleet's lists.
  Fleet(R"({"action":"issue"})");
  ASSERT_TRUE(WaitUntil([&] {
    const auto members = Fleet(R"({"action":"members","refresh":true})").dump();
    return members.find(kFreshMac) != std::string::npos;
  }, 150s)) << MacLogs() << GuardianLog();
  ASSERT_NO_FATAL_FAILURE(mac_.Protect("/v1/down"));
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
}

}  // namespace
}  // namespace trelm::e2e
