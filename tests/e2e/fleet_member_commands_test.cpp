// A member's fleet commands end to end, on the administrator's own Mac as the collector's test
// has it: one real `trelm guardian` with its real Core runs the fleet of tokyo and osaka (each a
// v2ray VLESS server beside the real sync store) and joins it as Ana through `trelm fleet join`.
// The administrator's `trelm fleet members --refresh` shows Ana's device under a computer name
// that carries an escape sequence, printed without its ESC; Ana's `trelm fleet report` reaches
// the store, and the administrator's `fleet reports`, `fleet report show` and `fleet report rm`
// list, read and delete it. Root's configuration is a file of this namespace's own, so `fleet
// join` finds trelm set up and joins without setting anything up.
#include <gmock/gmock.h>

#include "fleet_fixture.h"
#include "guardian/fleet/member_state.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FleetMemberCommandsE2ETest : public FleetE2EFixture {
 protected:
  base::ProcessResult Trelm(std::vector<std::string> args) {
    args.insert(args.begin(), TRELM_EXE_PATH);
    base::ProcessSpec spec = Inside(std::move(args));
    spec.stdin_data = "";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(200));
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }
  std::vector<std::string> StoreBlobs() {
    std::vector<std::string> ids;
    for (auto name : base::Split(server_->Exec({"ls", "-1", kStoreDir}).value_or(""), "\n")) {
      if (!name.empty()) ids.emplace_back(name);
    }
    return ids;
  }
};

std::string Said(const base::ProcessResult& ran) { return ran.output + ran.error_output; }

TEST_F(FleetMemberCommandsE2ETest, AMemberJoinsAndReportsAndTheAdministratorReadsItAll) {
  if (IsSkipped()) return;
  ASSERT_TRUE(pid_ns_->MountTmpfs("/etc/trelm", 0755));
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("standin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("standin/scutil-computer-name.txt"), "Ana\u2019s \x1b[31mMacBook\n",
                                    {.mode = 0644}));
  StartGuardian();
  Fleet(R"({"action":"init","admin":"Ops"})");
  const std::string tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"tokyo"})")["server_id"];
  const std::string osaka = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
  const std::string ana = Fleet(R"({"action":"member_add","name":"Ana"})")["creds"][0]["uuid"];
  for (const std::string& id : {tokyo, osaka}) {
    Fleet(R"({"action":"member_ready","name":"Ana","server_id":")" + id + "\"}");
  }
  const std::string code = Fleet(R"({"action":"member_add","name":"Ana"})")["code"];
  ASSERT_NO_FATAL_FAILURE(ServeVless(*peers_, tokyo_ip_, {kAdminUUID, ana}));
  ASSERT_NO_FATAL_FAILURE(ServeVless(*osaka_peers_, osaka_ip_, {kAdminUUID, ana}));
  ASSERT_TRUE(WaitAccepting(*server_, tokyo_ip_, kVlessPort));
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();

  const auto joined = Trelm({"fleet", "join", code, "--yes"});
  ASSERT_EQ(joined.exit_code, 0) << Said(joined) << GuardianLog();
  EXPECT_THAT(joined.output, HasSubstr("✓ joined Ops's trelm as Ana\n"));
  Fleet(R"({"action":"issue"})");
  // A refreshed status pulls at once instead of on the puller's own round.
  const std::int64_t version = Record().version;
  ASSERT_EQ(Fleet(R"({"action":"status","refresh":true})").value("applied", std::int64_t{0}), version)
      << GuardianLog();
  // The puller names the device and writes its status into the store of the server in use.
  std::string device;
  ASSERT_TRUE(WaitUntil([&] {
    auto loaded = guardian::loadMemberState(guardian::memberStatePath(config_));
    if (!loaded || !loaded->exists || loaded->state.device.size() != 16) return false;
    device = loaded->state.device;
    const auto blobs = StoreBlobs();
    return std::find(blobs.begin(), blobs.end(), fleet::StatusPrefix(loaded->state.key) + device) != blobs.end();
  }, 60s)) << GuardianLog();

  const auto members = Trelm({"fleet", "members", "--refresh"});
  ASSERT_EQ(members.exit_code, 0) << Said(members) << GuardianLog();
  EXPECT_THAT(members.output, HasSubstr("Ana"));
  EXPECT_THAT(members.output, HasSubstr("Ana\u2019s [31mMacBook")) << members.output;
  EXPECT_THAT(members.output, Not(HasSubstr("\x1b"))) << members.output;

  const auto sent = Trelm({"fleet", "report", "--site", "intra.example", "--note", "pages stall", "--yes"});
  ASSERT_EQ(sent.exit_code, 0) << Said(sent) << GuardianLog();
  EXPECT_THAT(sent.output, HasSubstr("✓ sent to Ops")) << sent.output;
  Fleet(R"({"action":"members","refresh":true})");  // a collection fetches the report
  const auto listed = Fleet(R"({"action":"reports"})");
  ASSERT_EQ(listed["reports"].size(), 1u) << listed.dump() << GuardianLog();
  const std::string id = listed["reports"][0]["id"];

  const auto reports = Trelm({"fleet", "reports"});
  EXPECT_EQ(reports.exit_code, 0) << Said(reports);
  EXPECT_THAT(reports.output, HasSubstr(id));
  EXPECT_THAT(reports.output, HasSubstr("pages stall"));
  const auto shown = Trelm({"fleet", "report", "show", id});
  EXPECT_EQ(shown.exit_code, 0) << Said(shown);
  EXPECT_THAT(shown.output, HasSubstr("intra.example"));
  const auto slash = Trelm({"fleet", "report", "show", id + "/x"});
  EXPECT_EQ(slash.exit_code, 1) << Said(slash);
  const auto removed = Trelm({"fleet", "report", "rm", id});
  EXPECT_EQ(removed.exit_code, 0) << Said(removed) << GuardianLog();
  EXPECT_TRUE(Fleet(R"({"action":"reports"})").value("reports", nlohmann::json::array()).empty());
  EXPECT_THAT(StoreBlobs(), Not(::testing::Contains(id)));
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
}

}  // namespace
}  // namespace trelm::e2e
