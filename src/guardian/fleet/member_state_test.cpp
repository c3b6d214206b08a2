/*
 * Tests the record's round trip through its file and how the fleet status document presents it.
 * Each test writes "member.json", either from a memberState through the real encoder or as raw
 * text for content the encoder would not produce, and then loads it or renders the status as JSON.
 * The fixture supplies the directory, the configuration and the administrator's path.
 */
#include "guardian/fleet/member_state.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "guardian/fleet/fleet_fixture.h"

namespace trelm::guardian {
namespace {

// A complete member whose keys have exactly the 32 bytes a load demands. applied_global is false
// on purpose: the round trip fails if false is dropped as an empty value.
memberState SampleMember() {
  return {.fleet_id = "00112233445566778899aabbccddeeff",
          .admin = "Ops",
          .sign_pub = std::string(32, 'p'),
          .key = std::string(32, 'k'),
          .member = "Ana",
          .cred = {.uuid = "u-1"},
          .applied_version = 7,
          .names = {{"a1a1a1a1a1a1a1a1", "tokyo"}},
          .last_error = "fleet_switch_failed",
          .applied_global = false,
          .device = "d0d0d0d0d0d0d0d0"};
}

class MemberStatus : public FleetFixture {
 protected:
  std::string member_path_ = memberStatePath(config_path_);
  // Saving does not check the record, which lets the tests write incomplete ones and see the load
  // refuse them.
  void WriteMember(const memberState& member) { ASSERT_TRUE(saveFleetSecret(member_path_, memberStateJSON(member))); }
  // Creates the fleet directory itself, since it bypasses saveFleetSecret. It can run repeatedly
  // in one test, each time replacing the file.
  void WriteMemberFile(std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("fleet"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(member_path_, text, {.mode = 0600}));
  }
  // Gives the encoded status as text, so a test can compare the exact key order or parse it. A
  // failure is recorded and gives "", which then fails the caller's own check too.
  std::string Document() {
    auto document = fleetStatusResponse(admin_path_, config_path_);
    EXPECT_TRUE(document);
    return document ? base::json::Encode(guardianapi::ToJson(*document)).value() : "";
  }
};

TEST_F(MemberStatus, TheRecordReadsBackAndOnlyAWholeOneCounts) {
  EXPECT_FALSE(loadMemberState(member_path_).value().exists);
  WriteMember(SampleMember());
  EXPECT_EQ(loadMemberState(member_path_).value().state, SampleMember());

  memberState short_key = SampleMember();
  short_key.key.pop_back();
  memberState no_fleet = SampleMember();
  no_fleet.fleet_id.clear();
  // A key one byte short and a cleared fleet id are both valid JSON, so they must give the
  // "missing" error and not the "not valid JSON" one.
  for (const memberState& bad : {short_key, no_fleet}) {
    WriteMember(bad);
    auto loaded = loadMemberState(member_path_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "member.json is missing its fleet id or keys");
  }
  // An empty file, a cut-off object, an array in place of an object, and a string where a number
  // belongs: syntax and type errors must end in the same sentinel.
  for (std::string_view garbage : {"", "{\"fleet_id\":", "[]", "{\"applied_version\":\"7\"}"}) {
    WriteMemberFile(garbage);
    auto loaded = loadMemberState(member_path_);
    ASSERT_FALSE(loaded) << garbage;
    EXPECT_TRUE(base::Is(loaded.error(), errMemberStateNotJSON)) << garbage;
  }
}

TEST_F(MemberStatus, AMemberIsToldItsFleetItsLastCodeAndItsOtherServers) {
  WriteMember(SampleMember());
  // Compares the whole text, which fixes the key order and also shows that flags still at false,
  // such as member_revoked, are left out.
  EXPECT_EQ(Document(),
            R"({"initialized":false,"fleet_id":"00112233445566778899aabbccddeeff","admin":"Ops","member":"Ana",)"
            R"("member_of":"Ops","applied":7,"last_code":"fleet_switch_failed","device":"d0d0d0d0d0d0d0d0",)"
            R"("other_servers":["tokyo","hy"]})");

  // A rejected manifest's code is the one shown; an unreadable configuration is said so.
  memberState rejected = SampleMember();
  // The sample's last_error is still set, so this shows that last_rejected takes precedence when
  // both are present.
  rejected.last_rejected = "fleet_manifest_untrusted";
  rejected.revoked = true;
  WriteMember(rejected);
  // With a configuration that does not parse, the document must carry servers_unreadable and no
  // other_servers, so a reader does not take the failure for an empty list.
  WriteConfig("servers: [");
  const auto document = nlohmann::json::parse(Document());
  EXPECT_EQ(document["last_code"], "fleet_manifest_untrusted");
  EXPECT_EQ(document["member_revoked"], true);
  EXPECT_EQ(document["servers_unreadable"], true);
  EXPECT_FALSE(document.contains("other_servers"));
}

TEST_F(MemberStatus, AnAdministratorsOwnMacShowsBothSidesAndAnUnreadableMemberIsNone) {
  ASSERT_EQ(Run(fleetInit, {.Admin = "Ops"}).status, 200);
  WriteMember(SampleMember());
  auto both = nlohmann::json::parse(Document());
  EXPECT_EQ(both["initialized"], true);
  // When both records exist, fleet_id comes from the administrator's, while the applied version,
  // 7, still comes from the member's.
  EXPECT_EQ(both["fleet_id"], State().fleet_id);
  EXPECT_EQ(both["member_of"], "Ops");
  EXPECT_EQ(both["applied"], 7);

  // A damaged member record must not fail the status: the administrator's side is still answered,
  // the member fields are missing, and one log line gives the reason.
  WriteMemberFile("not json");
  base::LogCapture log;
  auto admin_only = nlohmann::json::parse(Document());
  EXPECT_FALSE(admin_only.contains("member"));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"guardian_fleet_member_state_unreadable err=member.json is not valid JSON"});
}

}  // namespace
}  // namespace trelm::guardian
