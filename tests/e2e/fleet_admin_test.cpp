// The fleet administrator's actions through a real `trelm guardian`, driven by its owner with
// curl on the Guardian's socket: the fleet is made, two VLESS servers and members are added,
// slots and devices go through their lives, the record is backed up and restored, and twenty
// concurrent changes from two clients are all kept while a reader never sees a partial file.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "base/encoding.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/push_state.h"
#include "guardian_daemon_fixture.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;

std::string Reality(const std::string& host) {
  return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host +
         ":443?security=reality&pbk=PubKey1&sid=6ba8&sni=www.example.com";
}

class FleetAdminE2ETest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string config = base::ReadFile(config_).value();
    config += "servers:\n    - name: tokyo\n      link: " + Reality("198.51.100.7") + "\n    - name: osaka\n      link: " +
              Reality("198.51.100.8") + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(config_, config));
    admin_path_ = guardian::adminStatePath(config_);
  }

  nlohmann::json Fleet(const std::string& body, int want = 200, const std::string& user = kOwner) {
    auto [code, reply] = Curl(user, "POST", "/v1/fleet", body, 60s);
    EXPECT_EQ(code, want) << body.substr(0, 120) << " -> " << reply;
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"raw", reply}} : parsed;
  }

  std::string admin_path_;
};

TEST_F(FleetAdminE2ETest, TheOwnerRunsAFleetThroughTheGuardiansSocket) {
  StartGuardian();
  EXPECT_EQ(Curl(kOtherUser, "POST", "/v1/fleet", R"({"action":"init","admin":"x"})").first, 403);
  EXPECT_EQ(Curl(kOwner, "GET", "/v1/fleet").first, 405);
  EXPECT_EQ(Fleet(R"({"action":"Init"})", 400)["code"], "fleet_unknown_action");

  EXPECT_EQ(Fleet(R"({"action":"init","admin":"Ops"})")["initialized"], true);
  const std::string tokyo = Fleet(R"({"action":"server_add","name":"tokyo","ssh":"root@198.51.100.7"})")["server_id"];
  const std::string osaka = Fleet(R"({"action":"server_add","name":"osaka","ssh":"osaka"})")["server_id"];
  EXPECT_EQ(Fleet(R"({"action":"server_add","name":"osaka","ssh":"-oProxyCommand=touch /tmp/x"})", 400)["code"],
            "fleet_invalid");
  auto added = Fleet(R"({"action":"member_add","name":"Ana"})");
  ASSERT_EQ(added["creds"].size(), 1u);
  EXPECT_FALSE(added.contains("code"));
  for (const std::string& id : {tokyo, osaka}) {
    Fleet(R"({"action":"member_ready","name":"ana","server_id":")" + id + "\"}");
  }

  // Protection is off: nothing leaves, and the issue is owed.
  EXPECT_EQ(Fleet(R"({"action":"issue"})", 409)["code"], "fleet_not_protected");
  EXPECT_TRUE(guardian::loadPushStateAt(guardian::pushStatePathFor(admin_path_)).dirty);

  auto code = Fleet(R"({"action":"member_add","name":"Ana"})");
  EXPECT_THAT(code.value("code", ""), ::testing::StartsWith("trelm://"));
  auto slots = Fleet(R"({"action":"slots_add","name":"Ana"})");
  ASSERT_EQ(slots["creds"].size(), 5u);
  const std::string slot = slots["creds"][0]["device"];
  for (const std::string& id : {tokyo, osaka}) {
    Fleet(R"({"action":"slot_ready","name":"Ana","device":")" + slot + R"(","server_id":")" + id + "\"}");
  }
  auto issued = Fleet(R"({"action":"device_issue","name":"Ana","device_name":"Ana's Mac"})");
  EXPECT_EQ(issued["device"], slot);
  Fleet(R"({"action":"device_rename","name":"Ana","device":")" + slot + R"(","device_name":"old Mac"})");
  auto removed = Fleet(R"({"action":"device_rm","name":"Ana","device":")" + slot + "\"}");
  EXPECT_EQ(removed["creds"][0]["device"], slot);
  EXPECT_EQ(Fleet(R"({"action":"self","name":"Ops Self"})")["self"], "Ops Self");
  EXPECT_EQ(Fleet(R"({"action":"member_rm","name":"Ana"})")["creds"].size(), 6u);

  // Backup, then restore with force over a damaged record.
  auto backup = Fleet(R"({"action":"backup","passphrase":"a long passphrase"})");
  const std::string blob = backup["blob"];
  const std::string fleet_id = backup["fleet_id"];
  const std::string before = base::ReadFile(admin_path_).value();
  ASSERT_TRUE(base::WriteFileAtomic(admin_path_, before.substr(0, before.size() / 2), {.mode = 0600}));
  EXPECT_EQ(Fleet(R"({"action":"member_add","name":"Bo"})", 500)["code"], "fleet_failed");
  EXPECT_EQ(Fleet(R"({"action":"status"})", 500)["code"], "fleet_failed");
  EXPECT_EQ(base::ReadFile(admin_path_).value(), before.substr(0, before.size() / 2));
  auto restored = Fleet(R"({"action":"restore","passphrase":"a long passphrase","force":true,"blob":")" + blob + "\"}");
  EXPECT_EQ(restored["fleet_id"], fleet_id);
  EXPECT_EQ(guardian::loadAdminState(admin_path_).value().state,
            guardian::decodeAdminState(before).value());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl(kOwner, "POST", "/v1/fleet", R"({"action":"restore","blob":")" + std::string(2 << 20, 'A') + "\"}")
                .first,
            400);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  const std::string log = GuardianLog();
  EXPECT_THAT(log, HasSubstr("guardian_fleet_requested action=\"Init\" uid=1"));
  EXPECT_THAT(log, HasSubstr("guardian_fleet_failed action=member_add err=admin.json is not valid: "));
  EXPECT_THAT(log, HasSubstr("guardian_fleet_restored fleet_id=" + fleet_id + " forced=true replaced=false"));
}

TEST_F(FleetAdminE2ETest, TwentyConcurrentChangesFromTwoClientsAreAllKept) {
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
  const auto state = guardian::loadAdminState(admin_path_).value().state;
  EXPECT_EQ(state.members.size(), 10u);
  EXPECT_EQ(state.servers.size(), 2u);
}

}  // namespace
}  // namespace trelm::e2e
