// A member end to end on the administrator's own Mac: one real `trelm guardian` with its real
// Core both runs the fleet and joins it as a member. The two fleet servers run v2ray for the
// administrator's and the member's credentials beside the real sync store. The member joins
// with its code (the tunnel moves to the member's credential), its puller applies a newer
// manifest and writes its status into the store, a diagnostic report reaches the store of the
// server in use, the administrator removes the member and the next pull revokes it, and the
// member leaves. A capture on the client's physical link for the whole test sees nothing but
// the two servers, and the routing tables end as they began.
#include <gmock/gmock.h>

#include "fleet_fixture.h"
#include "fleetfile/fleetfile.h"
#include "guardian/fleet/member_state.h"

namespace trelm::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FleetMemberE2ETest : public FleetE2EFixture {
 protected:
  std::optional<guardian::memberState> Member() {
    auto loaded = guardian::loadMemberState(guardian::memberStatePath(config_));
    if (!loaded || !loaded->exists) return std::nullopt;
    return loaded->state;
  }
  // The blob identifiers tokyo's store holds.
  std::vector<std::string> TokyoBlobs() {
    std::vector<std::string> ids;
    const std::string listing = server_->Exec({"ls", "-1", kStoreDir}).value_or("");
    for (auto name : base::Split(listing, "\n")) {
      if (!name.empty()) ids.emplace_back(name);
    }
    return ids;
  }
  // The fleet of tokyo and osaka with the member Ana ready on both, protected and issued; both
  // servers let Ana in too.
  void StartFleetWithMember() {
    StartGuardian();
    Fleet(R"({"action":"init","admin":"Ops"})");
    const std::string tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"tokyo"})")["server_id"];
    osaka_id_ = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
    ana_ = Fleet(R"({"action":"member_add","name":"Ana"})")["creds"][0]["uuid"];
    for (const std::string& id : {tokyo, osaka_id_}) {
      Fleet(R"({"action":"member_ready","name":"Ana","server_id":")" + id + "\"}");
    }
    code_ = Fleet(R"({"action":"member_add","name":"Ana"})")["code"];
    ASSERT_FALSE(code_.empty());
    ASSERT_NO_FATAL_FAILURE(ServeVless(*peers_, tokyo_ip_, {kAdminUUID, ana_}));
    ASSERT_NO_FATAL_FAILURE(ServeVless(*osaka_peers_, osaka_ip_, {kAdminUUID, ana_}));
    ASSERT_TRUE(WaitAccepting(*server_, tokyo_ip_, kVlessPort));
    ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
    ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  }

  std::string ana_;
  std::string code_;
  std::string osaka_id_;
  nlohmann::json Refreshed() { return Fleet(R"({"action":"status","refresh":true})"); }
  std::string StoredBlob(const std::string& id) {
    auto encoded = server_->Exec({"base64", "-w0", std::string(kStoreDir) + "/" + id});
    return encoded ? std::string(base::TrimSpace(*encoded)) : "";
  }
  // Whatever lands in tokyo's store under id, as anyone who reaches the store could write it.
  void OverwriteBlob(const std::string& id, const std::string& bytes) {
    ASSERT_TRUE(server_->Exec({"sh", "-c", "echo " + base::kBase64Std.Encode(bytes) + " | base64 -d > " +
                                               std::string(kStoreDir) + "/" + id}));
  }
  std::string ClientFiles() {
    return InsideOutput({"cat", config_}) + base::ReadFile(fleetfile::SharedPolicyPath(config_)).value_or("<none>");
  }
};

TEST_F(FleetMemberE2ETest, AMemberJoinsFollowsReportsIsRemovedAndLeaves) {
  const std::string tables_before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(StartFleetWithMember());
  const std::string& ana = ana_;
  const std::string& code = code_;

  // Join: the fleet's servers carry the member's credential, the tunnel follows at once.
  EXPECT_EQ(Fleet(R"({"action":"join","code":"not a code"})", 400)["code"], "fleet_not_a_code");
  auto joined = Fleet(R"({"action":"join","code":")" + code + "\"}");
  EXPECT_EQ(joined["member_servers"], nlohmann::json({"tokyo", "osaka"})) << joined.dump();
  EXPECT_EQ(joined.value("switch_outcome", ""), "") << GuardianLog();
  EXPECT_EQ(joined["initialized"], true);
  const std::string config_text = InsideOutput({"cat", config_});
  EXPECT_THAT(config_text, HasSubstr(ana + "@" + tokyo_ip_));
  EXPECT_THAT(config_text, HasSubstr(ana + "@" + osaka_ip_));
  ASSERT_TRUE(WaitUntil([&] { return base::ReadFile(VlessAccessLog(tokyo_ip_)).value_or("").find(ana) != std::string::npos; },
                        30s))
      << "tokyo never saw the member's credential\n" << GuardianLog();
  const std::string shared = fleetfile::SharedPolicyPath(config_);
  EXPECT_TRUE(base::ReadFile(shared).has_value());

  // A newer manifest is pulled and applied; the status goes into the store.
  Fleet(R"({"action":"issue"})");
  const std::int64_t version = Record().version;
  auto status = Refreshed();
  EXPECT_EQ(status.value("applied", std::int64_t{0}), version) << status.dump() << GuardianLog();
  const guardian::memberState member = Member().value();
  EXPECT_EQ(member.applied_version, version);
  ASSERT_EQ(member.device.size(), 16u);
  ASSERT_TRUE(WaitUntil([&] {
    const auto blobs = TokyoBlobs();
    return std::find(blobs.begin(), blobs.end(), fleet::StatusPrefix(member.key) + member.device) != blobs.end();
  }, 30s)) << fleet::StatusPrefix(member.key) + member.device << " not in " << base::JoinStrings(TokyoBlobs(), ",")
            << GuardianLog();

  // A hostile store: whatever stands under the member's manifest changes nothing on the Mac.
  const std::string manifest_id = fleet::BlobID(member.key);
  const std::string older = base::kBase64Std.Decode(StoredBlob(manifest_id)).value_or("");
  Fleet(R"({"action":"issue"})");
  ASSERT_EQ(Refreshed().value("applied", std::int64_t{0}), Record().version) << GuardianLog();
  const std::string files = ClientFiles();
  ASSERT_NO_FATAL_FAILURE(OverwriteBlob(manifest_id, "garbage"));
  EXPECT_EQ(Refreshed().value("last_code", ""), "fleet_manifest_untrusted") << GuardianLog();
  ASSERT_NO_FATAL_FAILURE(OverwriteBlob(manifest_id, older));
  EXPECT_EQ(Refreshed().value("applied", std::int64_t{0}), Record().version) << "the older one is stale";
  ASSERT_TRUE(server_->Exec({"rm", std::string(kStoreDir) + "/" + manifest_id}));
  Refreshed();
  EXPECT_THAT(GuardianLog(), HasSubstr("guardian_fleet_pull_result code=\"\"")) << "no blob yet settles";
  EXPECT_EQ(ClientFiles(), files);
  Fleet(R"({"action":"issue"})");

  // A diagnostic report reaches the store of the server in use.
  auto report = Fleet(R"({"action":"report_send","report":{"note":"pages stall","site":"intra.example"}})");
  EXPECT_EQ(report.value("delivered", ""), "current") << report.dump() << GuardianLog();
  EXPECT_THAT(TokyoBlobs(), Contains(report.value("report_id", "?")));
  EXPECT_EQ(Fleet(R"({"action":"report_send","report":{"note":")" + std::string(600, 'n') + "\"}}", 400)
                .value("error", ""),
            "invalid report: the note is 600 characters; at most 500");

  // Removed by the administrator: the next pull revokes, the shared rules go, the servers stay.
  Fleet(R"({"action":"member_rm","name":"Ana"})");
  Fleet(R"({"action":"issue"})");
  status = Refreshed();
  EXPECT_EQ(status.value("member_revoked", false), true) << status.dump() << GuardianLog();
  EXPECT_FALSE(base::ReadFile(shared).has_value());
  EXPECT_THAT(InsideOutput({"cat", config_}), HasSubstr(ana + "@" + tokyo_ip_));
  EXPECT_EQ(Fleet(R"({"action":"report_send","report":{"note":"again"}})", 409)["code"], "fleet_member_revoked");

  auto left = Fleet(R"({"action":"leave"})");
  EXPECT_EQ(left.value("member", ""), "Ana");
  EXPECT_FALSE(Member());
  EXPECT_EQ(Fleet(R"({"action":"leave"})", 409)["code"], "fleet_not_a_member");

  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), tables_before) << GuardianLog();
  EXPECT_THAT(capture_->Leaks({tokyo_ip_, osaka_ip_}), IsEmpty()) << GuardianLog() << CoreLog();
}

TEST_F(FleetMemberE2ETest, WhileTheServerInUseIsDownTheMemberReachesTheFleetThroughTheOther) {
  const std::string tables_before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(StartFleetWithMember());
  ASSERT_FALSE(Fleet(R"({"action":"join","code":")" + code_ + "\"}").contains("switch_outcome")) << GuardianLog();

  // tokyo's VLESS server stops: the tunnel is down on the server's side.
  ASSERT_TRUE(vless_.at(tokyo_ip_)->Kill());
  vless_.at(tokyo_ip_)->Wait();
  vless_.erase(tokyo_ip_);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto [status, body] = Curl(kOwner, "GET", "/v1/status", "", 10s);
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        return status == 200 && parsed.is_object() && parsed.contains("tunnel_down");
      },
      // The watch diagnoses a tunnel down for a minute, checked every ten seconds, each check
      // slower on a busy machine.
      180s))
      << GuardianLog();
  // A newer manifest, reachable only on osaka; the puller's relay pass fetches it there.
  const std::int64_t before = Record().version;
  auto rule = Curl(kOwner, "POST", "/v1/rules", R"({"action":"add","kind":"direct","pattern":"outage.example"})");
  ASSERT_EQ(rule.first, 200) << rule.second;
  std::int64_t version = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        version = Record().version;
        auto pushed = PushState().pushed;
        return version > before && pushed.contains(osaka_id_) && pushed.at(osaka_id_) == version;
      },
      60s))
      << "the issue never reached osaka\n" << GuardianLog();
  ASSERT_TRUE(WaitUntil([&] { return Member() && Member()->applied_version == version; }, 150s))
      << "never applied through osaka\n" << GuardianLog() << CoreLog();
  EXPECT_THAT(GuardianLog(), HasSubstr("guardian_fleet_pull_via_result server=\"osaka\" code=\"\" transient=false"));
  auto report = Fleet(R"({"action":"report_send","report":{"note":"tokyo is down"}})");
  EXPECT_EQ(report.value("delivered", ""), "other") << report.dump() << GuardianLog();
  EXPECT_TRUE(osaka_->Exec({"test", "-f", std::string(kStoreDir) + "/" + report.value("report_id", "none")}));

  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), tables_before) << GuardianLog();
  EXPECT_THAT(capture_->Leaks({tokyo_ip_, osaka_ip_}), IsEmpty()) << GuardianLog() << CoreLog();
}

}  // namespace
}  // namespace trelm::e2e
