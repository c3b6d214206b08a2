// The administrator's view of its members end to end: one real `trelm guardian` with its real
// Core runs the fleet and joins it as the member Ana, so that its collector reads Ana's device
// status and reports back from the real sync stores of the two fleet servers. The members view
// shows the device up to date under its computer name, then with the code of a hostile store's
// garbage manifest; a report sent is listed, read and deleted from the book and from the store.
// A capture on the client's physical link for the whole test sees nothing but the two servers,
// and the routing tables end as they began.
#include <gmock/gmock.h>

#include <filesystem>

#include "fleet_fixture.h"
#include "base/dir.h"
#include "base/file.h"
#include "guardian/fleet/member_state.h"
#include "guardian/fleet/report_book.h"

namespace trelm::e2e {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

class FleetCollectorE2ETest : public FleetE2EFixture {
 protected:
  std::vector<std::string> StoreBlobs() {
    std::vector<std::string> ids;
    const std::string listing = server_->Exec({"ls", "-1", kStoreDir}).value_or("");
    for (auto name : base::Split(listing, "\n")) {
      if (!name.empty()) ids.emplace_back(name);
    }
    return ids;
  }
  nlohmann::json Members() { return Fleet(R"({"action":"members","refresh":true})"); }
  // Ana's one device in the members view, or null.
  nlohmann::json AnaDevice(const nlohmann::json& members) {
    for (const auto& view : members.value("member_views", nlohmann::json::array())) {
      if (view.value("name", "") == "Ana" && view["devices"].size() == 1) return view["devices"][0];
    }
    return nullptr;
  }
};

TEST_F(FleetCollectorE2ETest, TheAdministratorSeesItsMembersDeviceAndReports) {
  const std::string tables_before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  // The computer name the Mac's "scutil --get ComputerName" answers.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("standin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("standin/scutil-computer-name.txt"), "Ana\u2019s MacBook\n",
                                    {.mode = 0644}));
  InvitedMember ana;
  ASSERT_NO_FATAL_FAILURE(InviteAnaAndProtect(ana));

  // Before anyone reported: Ana is there with no devices.
  auto empty = Members();
  ASSERT_EQ(empty["member_views"].size(), 1u) << empty.dump();
  EXPECT_TRUE(empty["member_views"][0]["devices"].is_array());
  EXPECT_TRUE(empty["member_views"][0]["devices"].empty());

  Fleet(R"({"action":"join","code":")" + ana.code + "\"}");
  Fleet(R"({"action":"issue"})");
  const std::int64_t version = Record().version;
  ASSERT_EQ(Fleet(R"({"action":"status","refresh":true})").value("applied", std::int64_t{0}), version)
      << GuardianLog();
  // The puller names the device and writes its status into the store of the server in use.
  std::optional<guardian::memberState> member;
  ASSERT_TRUE(WaitUntil([&] {
    auto loaded = guardian::loadMemberState(guardian::memberStatePath(config_));
    if (!loaded || !loaded->exists || loaded->state.device.size() != 16) return false;
    member = loaded->state;
    const auto blobs = StoreBlobs();
    return std::find(blobs.begin(), blobs.end(), fleet::StatusPrefix(member->key) + member->device) != blobs.end();
  }, 30s)) << base::JoinStrings(StoreBlobs(), ",") << GuardianLog();
  const std::string device = member->device;

  // The members view: the device, up to date, under the computer name its Mac gives.
  auto members = Members();
  auto seen = AnaDevice(members);
  ASSERT_FALSE(seen.is_null()) << members.dump() << GuardianLog();
  EXPECT_EQ(seen["device"], device);
  EXPECT_EQ(seen["state"], "up_to_date") << seen.dump();
  EXPECT_EQ(seen["name"], "Ana\u2019s MacBook");
  EXPECT_EQ(seen["healthy"], true);
  EXPECT_EQ(seen["outdated"], false);
  EXPECT_GT(members.value("collected_at", std::int64_t{0}), 0);
  EXPECT_FALSE(members.contains("unreachable_servers")) << members.dump();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(config_).parent_path() / "fleet" / "members-view.json"));

  // A hostile store: garbage under Ana's manifest; the administrator sees the member's code.
  const std::string manifest_id = fleet::BlobID(member->key);
  ASSERT_TRUE(server_->Exec({"sh", "-c", "printf garbage > " + std::string(kStoreDir) + "/" + manifest_id}));
  ASSERT_EQ(Fleet(R"({"action":"status","refresh":true})").value("last_code", ""), "fleet_manifest_untrusted")
      << GuardianLog();
  ASSERT_TRUE(WaitUntil([&] { return AnaDevice(Members()).value("last_code", "") == "fleet_manifest_untrusted"; },
                        60s))
      << Members().dump() << GuardianLog();
  Fleet(R"({"action":"issue"})");

  // A report: listed, read once, then deleted here and from the store.
  auto sent = Fleet(R"({"action":"report_send","report":{"note":"pages\tstall \u202eslowly","site":"intra.example"}})");
  ASSERT_EQ(sent.value("delivered", ""), "current") << sent.dump() << GuardianLog();
  const std::string id = sent["report_id"];
  ASSERT_THAT(StoreBlobs(), Contains(id));
  Members();  // a collection fetches the report
  auto listed = Fleet(R"({"action":"reports"})");
  ASSERT_EQ(listed["reports"].size(), 1u) << listed.dump() << GuardianLog();
  EXPECT_EQ(listed["reports"][0]["id"], id);
  EXPECT_EQ(listed["reports"][0]["member"], "Ana");
  EXPECT_EQ(listed["reports"][0]["note"], "pages stall slowly");
  EXPECT_EQ(listed["reports"][0].value("read", false), false);
  auto got = Fleet(R"({"action":"report_get","name":")" + id + "\"}");
  EXPECT_EQ(got["report"]["site"], "intra.example") << got.dump();
  EXPECT_EQ(got["report"]["member"], "Ana");
  EXPECT_EQ(Fleet(R"({"action":"reports"})")["reports"][0]["read"], true);
  EXPECT_TRUE(std::filesystem::exists(guardian::fleetReportPath(config_, id)));

  auto deleted = Fleet(R"({"action":"report_delete","name":")" + id + "\"}");
  EXPECT_FALSE(deleted.contains("unreachable_servers")) << deleted.dump() << GuardianLog();
  EXPECT_FALSE(std::filesystem::exists(guardian::fleetReportPath(config_, id)));
  EXPECT_THAT(StoreBlobs(), Not(Contains(id)));
  EXPECT_EQ(Fleet(R"({"action":"report_get","name":")" + id + "\"}", 404)["code"], "fleet_report_unknown");
  Members();  // the report does not come back
  EXPECT_FALSE(std::filesystem::exists(guardian::fleetReportPath(config_, id)));

  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), tables_before) << GuardianLog();
  EXPECT_THAT(capture_->Leaks({tokyo_ip_, osaka_ip_}), IsEmpty()) << GuardianLog() << CoreLog();
}

}  // namespace
}  // namespace trelm::e2e
