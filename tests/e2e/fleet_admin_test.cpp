// The fleet administrator's Guardian end to end: a real `trelm guardian` protecting its client
// namespace, with two VLESS servers, each a v2ray VLESS server in a server namespace of its own
// beside the real `trelm server sync-store` ("tokyo" leads on to "osaka"). Its owner drives
// "/v1/fleet" with curl on the Guardian's socket: the fleet is made, the servers and members
// added and readied, manifests issued to the store of the server in use through the tunnel and
// to the other through the Core's blob relay, read back by the independent oracle with the keys
// in "admin.json", devices go through their lives, a member is revoked, and the record is backed
// up and restored on a fresh Guardian that pushes the same. A capture on the client's physical
// link for the whole test sees nothing but the two servers, and the routing tables end as they
// began. Beside it: twenty concurrent changes from the owner's clients, all kept, while a reader
// never sees a partial "admin.json", and a damaged record that only a forced restore replaces.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "fleet_fixture.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FleetAdminE2ETest : public FleetE2EFixture {};

TEST_F(FleetAdminE2ETest, TheOwnerRunsAFleetWhoseManifestsReachBothStores) {
  const std::string tables_before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  StartGuardian();
  EXPECT_EQ(Curl(kOtherUser, "POST", "/v1/fleet", R"({"action":"init","admin":"x"})").first, 403);
  EXPECT_EQ(Curl(kOwner, "GET", "/v1/fleet").first, 405);
  EXPECT_EQ(Fleet(R"({"action":"Init"})", 400)["code"], "fleet_unknown_action");

  EXPECT_EQ(Fleet(R"({"action":"init","admin":"Ops"})")["initialized"], true);
  const std::string tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"root@)" + tokyo_ip_ + "\"}")["server_id"];
  const std::string osaka = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
  EXPECT_NE(tokyo, osaka);
  EXPECT_EQ(Fleet(R"({"action":"server_add","name":"osaka","ssh":"-oProxyCommand=touch /tmp/x"})", 400)["code"],
            "fleet_invalid");
  auto added = Fleet(R"({"action":"member_add","name":"Ana"})");
  ASSERT_EQ(added["creds"].size(), 1u);
  EXPECT_FALSE(added.contains("code"));
  Fleet(R"({"action":"member_add","name":"Bo"})");
  for (const char* member : {"ana", "Bo"}) {
    for (const std::string& id : {tokyo, osaka}) {
      Fleet(R"({"action":"member_ready","name":")" + std::string(member) + R"(","server_id":")" + id + "\"}");
    }
  }

  // Protection is off: nothing leaves, and the issue is owed. Turned on, the next retry issues.
  EXPECT_EQ(Fleet(R"({"action":"issue"})", 409)["code"], "fleet_not_protected");
  EXPECT_TRUE(PushState().dirty);
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog() << CoreLog();

  // An explicit issue: tokyo through the tunnel, osaka through the relay, both members on each.
  const auto both = [&](int pushed) {
    return std::map<std::string, nlohmann::json>{
        {"tokyo", {{"server_id", tokyo}, {"name", "tokyo"}, {"pushed", pushed}}},
        {"osaka", {{"server_id", osaka}, {"name", "osaka"}, {"pushed", pushed}}}};
  };
  EXPECT_EQ(Pushes(Fleet(R"({"action":"issue"})")), both(2));
  EXPECT_THAT(CoreLog(), HasSubstr("blob_via_done method=PUT host=" + osaka_ip_));
  EXPECT_THAT(CoreLog(), Not(HasSubstr("blob_via_done method=PUT host=" + tokyo_ip_)));
  const guardian::adminState record = Record();
  for (auto* ns : {server_.get(), osaka_.get()}) {
    for (const char* member : {"Ana", "Bo"}) {
      const auto manifest = StoredManifest(*ns, record, member);
      EXPECT_EQ(manifest.value("member", ""), member);
      EXPECT_EQ(manifest.value("version", std::int64_t{0}), record.version);
      ASSERT_EQ(manifest.value("servers", nlohmann::json::array()).size(), 2u) << manifest.dump();
      EXPECT_EQ(manifest["servers"][0]["id"], tokyo);
      EXPECT_EQ(manifest["default"], tokyo);
      EXPECT_EQ(manifest["servers"][1]["link"].get<std::string>().find(kAdminUUID), std::string::npos);
    }
  }

  // Codes and devices.
  EXPECT_THAT(Fleet(R"({"action":"member_add","name":"Ana"})").value("code", ""), ::testing::StartsWith("trelm://"));
  auto slots = Fleet(R"({"action":"slots_add","name":"Ana"})");
  ASSERT_EQ(slots["creds"].size(), 5u);
  const std::string slot = slots["creds"][0]["device"];
  for (const std::string& id : {tokyo, osaka}) {
    Fleet(R"({"action":"slot_ready","name":"Ana","device":")" + slot + R"(","server_id":")" + id + "\"}");
  }
  auto device = Fleet(R"({"action":"device_issue","name":"Ana","device_name":"Ana's Mac"})");
  EXPECT_EQ(device["device"], slot);
  EXPECT_THAT(device.value("code", ""), ::testing::StartsWith("trelm://"));
  EXPECT_EQ(Fleet(R"({"action":"device_rename","name":"Ana","device":")" + slot + R"(","device_name":"old Mac"})")
                ["members"][0]["slots"][0]["name"],
            "old Mac");
  EXPECT_EQ(Fleet(R"({"action":"device_rm","name":"Ana","device":")" + slot + "\"}")["creds"][0]["device"], slot);
  EXPECT_EQ(Fleet(R"({"action":"self","name":"Ops Self"})")["self"], "Ops Self");
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();

  // With nothing owed, a rule edit asks for an issue, which comes 2 s later.
  const int issued_before = IssuedCount();
  const auto asked = std::chrono::steady_clock::now();
  auto rule = Curl(kOwner, "POST", "/v1/rules", R"({"action":"add","kind":"direct","pattern":"intra.example"})");
  ASSERT_EQ(rule.first, 200) << rule.second;
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return IssuedCount() > issued_before; }, 30s)) << GuardianLog();
  const auto seen = std::chrono::steady_clock::now();
  EXPECT_GE(seen - asked, 2s);
  EXPECT_LT(seen - answered, 5s);
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();

  // A revoked member learns it from its manifest, on both servers; the administrator's own
  // member, ready nowhere, gets one too.
  EXPECT_EQ(Fleet(R"({"action":"member_rm","name":"Ana"})")["creds"].size(), 6u);
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  const auto revoked = Pushes(Fleet(R"({"action":"issue"})"));
  EXPECT_EQ(revoked, both(3));
  for (auto* ns : {server_.get(), osaka_.get()}) {
    const auto manifest = StoredManifest(*ns, Record(), "Ana");
    EXPECT_EQ(manifest.value("revoked", false), true) << manifest.dump();
    EXPECT_EQ(manifest.value("servers", nlohmann::json::array()), nlohmann::json::array());
  }

  // The record backed up, then restored on a fresh Guardian, which pushes the same.
  const std::string blob = Fleet(R"({"action":"backup","passphrase":")" + std::string(kPassphrase) + "\"}")["blob"];
  const guardian::adminState backed_up = Record();
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  // The second Mac: state and run folders of its own, and a configuration folder of its own.
  for (const char* folder : {"/var/lib/trelm", "/var/run/trelm"}) {
    auto fresh = pid_ns_->MountTmpfs(folder, 0755);
    ASSERT_TRUE(fresh) << folder << ": " << fresh.error().message();
  }
  ASSERT_EQ(InsideOutput({"ls", "-A", "/var/lib/trelm", "/var/run/trelm"}), "/var/lib/trelm:\n\n/var/run/trelm:\n");
  config_ = dir_.Join("second-mac/config.yaml");
  WriteConfig(config_);
  admin_path_ = guardian::adminStatePath(config_);
  StartGuardian();
  auto restored = Fleet(R"({"action":"restore","passphrase":")" + std::string(kPassphrase) + R"(","blob":")" + blob + "\"}");
  EXPECT_EQ(restored["fleet_id"], backed_up.fleet_id);
  EXPECT_EQ(Record(), backed_up);
  ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
  ASSERT_TRUE(WaitUntilCaughtUp()) << GuardianLog();
  EXPECT_EQ(Pushes(Fleet(R"({"action":"issue"})")), revoked);
  EXPECT_EQ(StoredManifest(*osaka_, Record(), "Bo").value("version", std::int64_t{0}), Record().version);

  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), tables_before) << GuardianLog();
  EXPECT_THAT(capture_->Leaks({tokyo_ip_, osaka_ip_}), IsEmpty()) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Packets("host " + osaka_ip_ + " and tcp port " + std::to_string(kVlessPort)), Not(IsEmpty()));
}

TEST_F(FleetAdminE2ETest, TwentyConcurrentChangesAreAllKeptAndADamagedRecordStays) {
  StartGuardian();
  Fleet(R"({"action":"init","admin":"Ops"})");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = base::ReadFile(admin_path_);
      if (!text) continue;
      ++reads;
      if (!guardian::decodeAdminState(*text)) ++partial;
    }
  });
  // Each request a client process of its own, the owner's; members and servers interleaved.
  std::vector<std::future<int>> replies;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      const std::string body = i % 2 == 0
                                   ? R"({"action":"member_add","name":"m)" + std::to_string(i) + "\"}"
                                   : R"({"action":"server_add","name":")" + std::string(i % 4 == 1 ? "tokyo" : "osaka") +
                                         R"(","ssh":"h)" + std::to_string(i) + "\"}";
      return Curl(kOwner, "POST", "/v1/fleet", body, 60s).first;
    }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  const auto state = Record();
  EXPECT_EQ(state.members.size(), 10u);
  EXPECT_EQ(state.servers.size(), 2u);

  // A damaged record fails every administrator action, stays as it is, and only a forced
  // restore replaces it.
  const std::string blob = Fleet(R"({"action":"backup","passphrase":")" + std::string(kPassphrase) + "\"}")["blob"];
  const std::string whole = base::ReadFile(admin_path_).value();
  const std::string damaged = whole.substr(0, whole.size() / 2);
  ASSERT_TRUE(base::WriteFileAtomic(admin_path_, damaged, {.mode = 0600}));
  EXPECT_EQ(Fleet(R"({"action":"member_add","name":"Zed"})", 500), kFailed);
  EXPECT_EQ(Fleet(R"({"action":"status"})", 500), kFailed);
  const std::string restore = R"({"action":"restore","passphrase":")" + std::string(kPassphrase) + R"(","blob":")" + blob;
  EXPECT_EQ(Fleet(restore + "\"}", 500), kFailed);
  EXPECT_EQ(base::ReadFile(admin_path_).value(), damaged);
  EXPECT_EQ(Fleet(restore + R"(","force":true})")["fleet_id"], state.fleet_id);
  EXPECT_EQ(Record(), state);

  const std::string log = GuardianLog();
  EXPECT_THAT(log, HasSubstr("guardian_fleet_failed action=member_add err=admin.json is not valid: "));
  EXPECT_THAT(log, HasSubstr("guardian_fleet_restored fleet_id=" + state.fleet_id + " forced=true replaced=false"));
}

}  // namespace
}  // namespace trelm::e2e
