// A member's fleet commands end to end, each Mac a real `trelm guardian` with its real Core: the
// administrator's runs the fleet of tokyo and osaka (each a v2ray VLESS server beside the real
// sync store); Ana's, in network and mount namespaces of its own, joins it through
// `trelm fleet join '<code>' --yes`. The administrator's `trelm fleet members --refresh` shows
// Ana's device under a computer name that carries an escape sequence, printed without its ESC;
// Ana's `trelm fleet report` reaches the store, and the administrator's `fleet reports`,
// `fleet report show` and `fleet report rm` list, read and delete it. Ana's configuration is
// also at the default path of her namespace, so `fleet join` finds trelm set up and joins without
// setting anything up.
#include <gmock/gmock.h>

#include "fleet_fixture.h"
#include "fleet_mac.h"
#include "guardian/fleet/member_state.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FleetMemberCommandsE2ETest : public FleetE2EFixture {
 protected:
  // A command on a Mac: the administrator's, or Ana's with `spec` of hers.
  static base::ProcessResult Trelm(base::ProcessSpec spec) {
    spec.stdin_data = "";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(200));
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }
  // trelm's command line as each Mac's owner user, as a person runs it.
  static std::vector<std::string> AsOwner(std::vector<std::string> args) {
    args.insert(args.begin(), {"runuser", "-u", kOwner, "--", TRELM_EXE_PATH});
    return args;
  }
  base::ProcessResult Admin(std::vector<std::string> args) { return Trelm(Inside(AsOwner(std::move(args)))); }
  base::ProcessResult Ana(std::vector<std::string> args) { return Trelm(ana_.Inside(AsOwner(std::move(args)))); }
  std::vector<std::string> StoreBlobs() {
    std::vector<std::string> ids;
    for (auto name : base::Split(server_->Exec({"ls", "-1", kStoreDir}).value_or(""), "\n")) {
      if (!name.empty()) ids.emplace_back(name);
    }
    return ids;
  }
  void StartAnasMac() {
    const FleetMac::Setup setup{.name = "a",
                                .subnet = "10.244." + std::to_string(::getpid() % 250 + 1) + ".",
                                .computer_name = "Ana\u2019s \x1b[31mMacBook",
                                .nameserver = server_ip_,
                                .env = extra_env_};
    ASSERT_NO_FATAL_FAILURE(
        ana_.Start(setup, *server_, dir_.Join("mac-a"), [this](const std::string& path) { WriteConfig(path); }));
    ASSERT_NO_FATAL_FAILURE(ana_.Protect("/v1/up"));
    const std::string at_default = "mkdir -p /etc/trelm && mount -t tmpfs -o mode=755 tmpfs /etc/trelm && cp " +
                                   ana_.config() + " /etc/trelm/config.yaml";
    const auto placed = Trelm(ana_.Inside({"sh", "-c", at_default}));
    ASSERT_EQ(placed.exit_code, 0) << placed.output << placed.error_output;
  }

  FleetMac ana_;
};

std::string Said(const base::ProcessResult& ran) { return ran.output + ran.error_output; }

TEST_F(FleetMemberCommandsE2ETest, AMemberJoinsAndReportsAndTheAdministratorReadsItAll) {
  if (IsSkipped()) return;
  InvitedMember ana;
  ASSERT_NO_FATAL_FAILURE(InviteAnaAndProtect(ana));
  ASSERT_NO_FATAL_FAILURE(StartAnasMac());

  const auto joined = Ana({"fleet", "join", ana.code, "--yes"});
  ASSERT_EQ(joined.exit_code, 0) << Said(joined) << ana_.Log();
  EXPECT_THAT(joined.output, HasSubstr("✓ joined Ops's trelm as Ana\n"));
  EXPECT_THAT(base::ReadFile(ana_.config()).value_or(""), HasSubstr(ana.uuid + "@" + tokyo_ip_));
  Fleet(R"({"action":"issue"})");
  // A refreshed status pulls at once instead of on the puller's own round.
  const std::int64_t version = Record().version;
  ASSERT_EQ(ana_.Fleet(R"({"action":"status","refresh":true})").value("applied", std::int64_t{0}), version)
      << ana_.Log();
  // The puller names the device and writes its status into the store of the server in use.
  ASSERT_TRUE(WaitUntil([&] {
    auto loaded = guardian::loadMemberState(guardian::memberStatePath(ana_.config()));
    if (!loaded || !loaded->exists || loaded->state.device.size() != 16) return false;
    const auto blobs = StoreBlobs();
    return std::find(blobs.begin(), blobs.end(), fleet::StatusPrefix(loaded->state.key) + loaded->state.device) !=
           blobs.end();
  }, 60s)) << ana_.Log();

  const auto members = Admin({"fleet", "members", "--refresh"});
  ASSERT_EQ(members.exit_code, 0) << Said(members) << GuardianLog();
  EXPECT_THAT(members.output, HasSubstr("Ana\u2019s [31mMacBook")) << members.output;
  EXPECT_THAT(members.output, Not(HasSubstr("\x1b"))) << members.output;

  const auto sent = Ana({"fleet", "report", "--site", "intra.example", "--note", "pages stall", "--yes"});
  ASSERT_EQ(sent.exit_code, 0) << Said(sent) << ana_.Log();
  EXPECT_THAT(sent.output, HasSubstr("✓ sent to Ops")) << sent.output;
  Fleet(R"({"action":"members","refresh":true})");  // a collection fetches the report
  const auto listed = Fleet(R"({"action":"reports"})");
  ASSERT_EQ(listed["reports"].size(), 1u) << listed.dump() << GuardianLog();
  const std::string id = listed["reports"][0]["id"];

  const auto reports = Admin({"fleet", "reports"});
  EXPECT_EQ(reports.exit_code, 0) << Said(reports);
  EXPECT_THAT(reports.output, HasSubstr(id));
  EXPECT_THAT(reports.output, HasSubstr("pages stall"));
  const auto shown = Admin({"fleet", "report", "show", id});
  EXPECT_EQ(shown.exit_code, 0) << Said(shown);
  EXPECT_THAT(shown.output, HasSubstr("intra.example"));
  const auto slash = Admin({"fleet", "report", "show", id + "/x"});
  EXPECT_EQ(slash.exit_code, 1) << Said(slash);
  const auto removed = Admin({"fleet", "report", "rm", id});
  EXPECT_EQ(removed.exit_code, 0) << Said(removed) << GuardianLog();
  EXPECT_TRUE(Fleet(R"({"action":"reports"})").value("reports", nlohmann::json::array()).empty());
  EXPECT_THAT(StoreBlobs(), Not(::testing::Contains(id)));
  ASSERT_NO_FATAL_FAILURE(ana_.Protect("/v1/down"));
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
}

}  // namespace
}  // namespace trelm::e2e
