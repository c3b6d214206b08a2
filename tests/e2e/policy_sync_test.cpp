// Policy sync end to end: a real `trelm guardian` protecting its client namespace on tokyo's
// REALITY link (carried as plain VLESS by the stand-in) keeps the user's rules sealed in
// tokyo's real sync store, for the user's phone. The pusher's tick is shortened to one second
// through the daemon's options; the independent oracle reads the blob from tokyo's data folder
// and opens it with the link alone; a switch to osaka pushes under osaka's own identifier to
// osaka's store. A capture on the client's physical link for the whole test
// sees nothing but the servers, and the routing tables end as they began.
#include <gmock/gmock.h>

#include "fleet_fixture.h"

namespace trelm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PolicySyncE2ETest : public FleetE2EFixture {
 protected:
  PolicySyncE2ETest() { extra_env_.push_back("TRELM_POLICY_SYNC_EVERY=1s"); }

  void SetUp() override {
    FleetE2EFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base_config_ = base::ReadFile(config_).value();
    auto keys = oracle_.Run({"policy-keys", Reality(tokyo_ip_, "TokyoKey")});
    ASSERT_TRUE(keys.ok) << keys.out;
    blob_id_ = nlohmann::json::parse(keys.out).at("blob_id");
  }

  // The configuration with these rules, after a comment line.
  void WriteRules(const std::string& comment, const std::string& proxy) {
    ASSERT_TRUE(base::WriteFileAtomic(config_, "# " + comment + "\n" + base_config_ +
                                                   "rules:\n    - direct: [intra.example]\n    - proxy: [" +
                                                   proxy + "]\n"));
  }

  // The policy blob of `link` as the server's data folder holds it; empty while there is none.
  std::string StoredBlob(testsupport::NetNamespace& ns, const std::string& link) {
    auto keys = oracle_.Run({"policy-keys", link});
    EXPECT_TRUE(keys.ok) << keys.out;
    const std::string id = nlohmann::json::parse(keys.out).at("blob_id");
    auto encoded = ns.Exec({"sh", "-c", "base64 -w0 " + std::string(kStoreDir) + "/" + id + " 2>/dev/null || true"});
    return base::kBase64Std.Decode(base::TrimSpace(encoded.value_or(""))).value_or("");
  }
  std::string StoredBlob() { return StoredBlob(*server_, Reality(tokyo_ip_, "TokyoKey")); }

  // The blob opened by the oracle with the link alone.
  nlohmann::json Opened(const std::string& blob, const std::string& link) {
    auto opened = oracle_.Run({"open-policy", link, oracle_.File("policy", blob)});
    EXPECT_TRUE(opened.ok) << opened.out;
    return nlohmann::json::parse(opened.out, nullptr, false);
  }
  nlohmann::json Opened(const std::string& blob) { return Opened(blob, Reality(tokyo_ip_, "TokyoKey")); }

  std::string base_config_;
  std::string blob_id_;
};

TEST_F(PolicySyncE2ETest, TheRulesAreSealedInTheStoreOfTheServerInUseOnlyWhileProtectedAndOnlyWhenTheyChange) {
  ASSERT_NO_FATAL_FAILURE(WriteRules("first", "chat.example"));
  const std::string tables_before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  StartGuardian();
  // Protection off: a few ticks pass and nothing is pushed.
  EXPECT_FALSE(WaitUntil([&] { return !StoredBlob().empty(); }, 3s));

  ASSERT_NO_FATAL_FAILURE(Protect("/v1/up"));
  ASSERT_TRUE(WaitUntil([&] { return !StoredBlob().empty(); }, 30s)) << GuardianLog();
  const std::string first = StoredBlob();
  EXPECT_EQ(first.substr(0, 5), "qzps1");
  const nlohmann::json policy = Opened(first);
  EXPECT_EQ(policy.value("global", false), true);
  EXPECT_THAT(policy.value("direct", std::vector<std::string>{}), ElementsAre("intra.example"));
  EXPECT_THAT(policy.value("proxy", std::vector<std::string>{}), ElementsAre("chat.example"));
  // Only the server in use holds it; the pusher's state names what it pushed.
  EXPECT_FALSE(osaka_->Exec({"test", "-e", std::string(kStoreDir) + "/" + blob_id_}));
  EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/policy-sync.json"}), HasSubstr("\"" + blob_id_ + "\""));

  // A comment edit: the rules are the same, and the blob stays as it was through several ticks.
  ASSERT_NO_FATAL_FAILURE(WriteRules("second", "chat.example"));
  EXPECT_FALSE(WaitUntil([&] { return StoredBlob() != first; }, 5s));
  EXPECT_EQ(StoredBlob(), first);

  // A rule change is pushed.
  ASSERT_NO_FATAL_FAILURE(WriteRules("second", "chat.example, new.example"));
  ASSERT_TRUE(WaitUntil([&] { return StoredBlob() != first; }, 30s)) << GuardianLog();
  EXPECT_THAT(Opened(StoredBlob()).value("proxy", std::vector<std::string>{}),
              ElementsAre("chat.example", "new.example"));

  // Switched to osaka: its link gives another identifier, which the next pass pushes to osaka's
  // store through the tunnel, now osaka's.
  const std::string osaka_link = Reality(osaka_ip_, "OsakaKey");
  auto switched = Curl(kOwner, "POST", "/v1/servers", R"({"name":"osaka"})", 120s);
  ASSERT_EQ(switched.first, 200) << switched.second << GuardianLog();
  ASSERT_TRUE(WaitUntil([&] { return !StoredBlob(*osaka_, osaka_link).empty(); }, 30s)) << GuardianLog();
  EXPECT_THAT(Opened(StoredBlob(*osaka_, osaka_link), osaka_link).value("proxy", std::vector<std::string>{}),
              ElementsAre("chat.example", "new.example"));
  EXPECT_THAT(GuardianLog(), testing::Not(HasSubstr("guardian_policy_sync_failed")));

  ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), tables_before) << GuardianLog();
  EXPECT_THAT(capture_->Leaks({tokyo_ip_, osaka_ip_}), IsEmpty()) << GuardianLog() << CoreLog();
}

}  // namespace
}  // namespace trelm::e2e
