/*
 * Runs the join action from code to answer against a temporary configuration and a recording Core,
 * and checks the reply, the log, the files and the saved record. The refusals come first, each
 * with proof that nothing was written, then the two busy locks, the full join and its repeats,
 * device codes, a Mac without a configuration and a failed switch. Manifest versions steer the
 * path taken: a code older than the applied version never reaches the full join.
 */
#include "guardian/fleet/member_join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/dir.h"
#include "base/log.h"
#include "guardian/fleet/member_fixture.h"
#include "guardian/servers/switch_flag.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MemberJoin : public MemberFixture {
 protected:
  FleetReplyBody Join(const std::string& code) {
    return Parsed(fleetJoin(config_path_, core_.Deps(), {.Action = "join", .Code = code}));
  }
  // Gives an empty link both for an unknown name and for a list that cannot be read, so comparing
  // with a real link fails in either case.
  std::string Link(std::string_view name) {
    auto listed = setup::ListServers(config_path_);
    for (const config::Server& server : listed.value_or(setup::ServerList{}).servers) {
      if (server.name == name) return server.link;
    }
    return "";
  }
};

TEST_F(MemberJoin, EveryRefusalInItsOrderWithItsReason) {
  const adminState other_admin = newAdminState("Mallory");
  struct Case {
    const char* name;
    std::function<std::string(MemberJoin&)> code;  // may also prepare the Mac
    int status;
    std::string answer, reason;
  };
  // Wraps a change to an otherwise good version 2 code, so that each row differs from a working
  // join in one respect. The change is captured by value because the row runs after this call has
  // returned.
  auto with = [](std::function<void(trelmlink::Enrollment&, MemberJoin&)> change) {
    return [change](MemberJoin& t) {
      trelmlink::Enrollment e = t.Enrollment(t.Manifest(2));
      change(e, t);
      return MemberFixture::Code(e);
    };
  };
  // The rows cover the code's own checks, then the stored record, then the links. A row meant for
  // a later check has to pass all the earlier ones, which is why changed manifests are sealed
  // again. A damaged byte and a foreign member key share the reason "wrong_key".
  const Case cases[] = {
      {"not a code", [](MemberJoin&) { return std::string("hello"); }, 400, "fleet_not_a_code", "decode"},
      {"a flipped byte in the sealed manifest",
       with([](auto& e, auto&) { e.manifest[e.manifest.size() - 20] ^= 0x01; }), 400, "fleet_code_untrusted",
       "wrong_key"},
      {"a member key of 31 bytes", with([](auto& e, auto&) { e.member_key.pop_back(); }), 400, "fleet_code_untrusted",
       "keys"},
      {"no fleet id", with([](auto& e, auto&) { e.fleet_id.clear(); }), 400, "fleet_code_untrusted", "keys"},
      {"sealed for another member key",
       with([](auto& e, MemberJoin& t) { e.manifest = t.Sealed(t.Manifest(2), base::RandomBytes(32)); }), 400,
       "fleet_code_untrusted", "wrong_key"},
      {"another signing key", with([&](auto& e, auto&) { e.sign_pub = adminPublicKey(other_admin); }), 400,
       "fleet_code_untrusted", "bad_signature"},
      {"not a manifest blob", with([](auto& e, auto&) { e.manifest = "qzfl1garbage"; }), 400, "fleet_code_untrusted",
       "open"},
      {"another member's manifest",
       with([](auto& e, MemberJoin& t) {
         fleet::Manifest m = t.Manifest(2);
         // Sealed again with the right keys, the manifest opens, and only the comparison with the
         // code's member name can refuse it.
         m.member = "bob";
         e.manifest = t.Sealed(m);
       }),
       400, "fleet_code_untrusted", "manifest_mismatch"},
      {"a revoked manifest",
       with([](auto& e, MemberJoin& t) {
         fleet::Manifest m = t.Manifest(2);
         m.revoked = true;
         e.manifest = t.Sealed(m);
       }),
       400, "fleet_code_untrusted", "manifest_mismatch"},
      {"no servers", with([](auto& e, MemberJoin& t) {
         fleet::Manifest m = t.Manifest(2);
         // Cleared after the call, since Manifest puts in two servers when it is given none.
         m.servers.clear();
         e.manifest = t.Sealed(m);
       }),
       400, "fleet_code_untrusted", "manifest_mismatch"},
      {"an unreadable member.json",
       [](MemberJoin& t) {
         // An empty file exists but holds no record. It has to end in a failure and not be taken
         // for a Mac that has not joined.
         EXPECT_TRUE(base::MkdirAll(t.FleetDir(), 0700));
         EXPECT_TRUE(base::WriteFileAtomic(t.StatePath(), "", {.mode = 0600}));
         return MemberFixture::Code(t.Enrollment(t.Manifest(2)));
       },
       500, "fleet_failed", ""},
      {"a member of another fleet",
       [](MemberJoin& t) {
         // The stored version 1 is lower than the code's 2, and the fleet id alone causes the
         // refusal.
         memberState other = t.Joined(1);
         other.fleet_id = "ffffffffffffffffffffffffffffffff";
         t.SaveMember(other);
         return MemberFixture::Code(t.Enrollment(t.Manifest(2)));
       },
       409, "fleet_already_member", "other_fleet"},
      {"the fleet's stored key differs",
       [&](MemberJoin& t) {
         memberState other = t.Joined(1);
         other.sign_pub = adminPublicKey(other_admin);
         t.SaveMember(other);
         return MemberFixture::Code(t.Enrollment(t.Manifest(2)));
       },
       400, "fleet_code_untrusted", "other_signing_key"},
      {"a server named with a space",
       with([](auto& e, MemberJoin& t) {
         // Signature, fleet and member are all in order, so the code gets as far as
         // memberAdoption, the last check before the first write.
         e.manifest = t.Sealed(t.Manifest(2, {{.id = kNaraID, .name = "nara east", .link = FleetLink("nara.example")}}));
       }),
       400, "fleet_code_unusable", "links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left; a record of another fleet would otherwise answer for the
    // rows after it.
    std::filesystem::remove_all(dir_.Join("fleet"));
    WriteConfig(MemberConfig());
    // Built before the configuration is noted and the log captured, because some rows prepare
    // files of their own while making the code.
    const std::string code = c.code(*this);
    const std::string config = ConfigText();
    base::LogCapture log;
    FleetReplyBody answer = Join(code);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.body.value("code", ""), c.answer);
    // The row with the unreadable record has no reason, as that answer comes from fleetFailed and
    // not from fleetJoinRefused.
    if (!c.reason.empty()) {
      EXPECT_THAT(log.Messages(), Contains(fmt::format("guardian_fleet_join_refused code={} reason={}", c.answer, c.reason)));
    }
    EXPECT_EQ(ConfigText(), config) << "nothing written";
    EXPECT_FALSE(SharedPolicyExists());
  }
}

TEST_F(MemberJoin, BusyLocksRefuseBeforeAnythingIsWritten) {
  const std::string code = Code(Enrollment(Manifest(2)));
  {
    std::lock_guard held(fleetMemberMu());
    EXPECT_EQ(Join(code).body, nlohmann::json({{"code", "fleet_busy"}}));
  }
  // The member lock is free again after the block above, so the switch flag is the only thing left
  // to refuse the join.
  SwitchToken switching = ProcessSwitchInFlight().TryTake();
  ASSERT_TRUE(switching.held());
  base::LogCapture log;
  FleetReplyBody busy = Join(code);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, nlohmann::json({{"code", "servers_switch_busy"}}));
  EXPECT_THAT(log.Messages(), Contains("guardian_fleet_join_refused code=servers_switch_busy reason=switch_in_flight"));
  EXPECT_FALSE(Member());
}

TEST_F(MemberJoin, AFullJoinAdoptsTheServersStoresTheRulesAndRecordsTheMembership) {
  FleetReplyBody joined = Join(Code(Enrollment(Manifest(2))));
  ASSERT_EQ(joined.status, 200) << joined.raw;
  // Osaka is second in the manifest but is its default, so a full join names it first.
  EXPECT_EQ(joined.body["member_servers"], nlohmann::json({"osaka", "tokyo"})) << "the default first";
  EXPECT_EQ(joined.body.value("fleet_id", ""), admin_.fleet_id);
  // The fallback "?" comes back only when the key is absent from the answer.
  EXPECT_EQ(joined.body.value("switch_outcome", "?"), "?") << "no switch: the server in use is the user's own";
  EXPECT_EQ(Link("tokyo"), UserLink(kMemberCred.uuid, "tokyo.example"));
  EXPECT_EQ(Link("home"), "hysteria2://pw@home.example:8443/");
  EXPECT_EQ(nlohmann::json::parse(SharedPolicy()), nlohmann::json::parse(R"({"global":false,"direct":["intra.example"],"proxy":[]})"));
  EXPECT_EQ(core_.reloads, 1);
  const memberState first = Member().value();
  EXPECT_EQ(first.applied_version, 2);
  EXPECT_EQ(first.names, (std::map<std::string, std::string>{{kOsakaID, "osaka"}, {kTokyoID, "tokyo"}}));
  // The configuration has no global setting and reads as false, which differs from the unset value
  // of a Mac without a configuration.
  EXPECT_EQ(first.applied_global, false);
  // The code names no device, so the join made an id of its own.
  EXPECT_EQ(first.device.size(), 16u);
  EXPECT_EQ(first.cred, kMemberCred);
  EXPECT_TRUE(first.cred_id.empty());

  // An equal version is not behind, so this runs the whole join again, and only the stored record
  // can supply the same device id.
  ASSERT_EQ(Join(Code(Enrollment(Manifest(2)))).status, 200);
  EXPECT_EQ(Member()->device, first.device) << "a full join twice keeps the device";

  const std::string config = ConfigText();
  base::LogCapture log;
  // Version 1 is below the applied 2, so the answer comes from the record and neither file
  // changes. The capture starts just before, which lets the log be compared as a whole.
  FleetReplyBody already = Join(Code(Enrollment(Manifest(1))));
  EXPECT_EQ(already.status, 200);
  EXPECT_EQ(already.body["member_servers"], nlohmann::json({"tokyo", "osaka"})) << "manifest order";
  EXPECT_FALSE(already.body.contains("switch_outcome"));
  EXPECT_EQ(Member(), first);
  EXPECT_EQ(ConfigText(), config);
  EXPECT_THAT(log.Messages(), ElementsAre(fmt::format("guardian_fleet_join_already fleet_id={} member=\"alice\" applied=2",
                                                      admin_.fleet_id)));
}

TEST_F(MemberJoin, ADeviceCodeOnAMacThatIsAheadOnlySwitchesTheCredential) {
  // Version 5 is applied first, so the device code with version 3 is behind and its manifest is
  // not adopted.
  ASSERT_EQ(Join(Code(Enrollment(Manifest(5)))).status, 200);
  const memberState before = Member().value();
  trelmlink::Enrollment device = Enrollment(Manifest(3));
  device.device = "dddd000000000001";
  device.device_cred = trelmlink::EnrollCredential{.uuid = kDeviceCred.uuid, .hy2_password = kDeviceCred.hy2_password};
  const std::string config = ConfigText();
  FleetReplyBody answer = Join(Code(device));
  ASSERT_EQ(answer.status, 200) << answer.raw;
  // Starts from the record before the join, so a change to any field not listed here, such as the
  // applied version 5, fails the comparison.
  memberState want = before;
  want.cred = kDeviceCred;
  want.device = "dddd000000000001";
  want.cred_id = "dddd000000000001";
  want.reapply = true;
  EXPECT_EQ(Member(), want);
  EXPECT_EQ(ConfigText(), config) << "the next apply rewrites the links";

  // cred_id now equals the code's device, so the repeat takes the path that saves nothing.
  Join(Code(device));
  EXPECT_EQ(Member(), want) << "the same device code again is already applied";
}

TEST_F(MemberJoin, ADeviceCodeOnANewMemberMakesItsDeviceTheMacs) {
  trelmlink::Enrollment device = Enrollment(Manifest(3));
  device.device = "dddd000000000002";
  device.device_cred = trelmlink::EnrollCredential{.uuid = kDeviceCred.uuid, .hy2_password = kDeviceCred.hy2_password};
  // Nothing is stored, so no version is behind: the full join runs, takes the device id from the
  // code instead of making one, and puts the device credential into the links.
  ASSERT_EQ(Join(Code(device)).status, 200);
  EXPECT_EQ(Member()->device, "dddd000000000002");
  EXPECT_EQ(Member()->cred_id, "dddd000000000002");
  EXPECT_EQ(Link("osaka"), UserLink(kDeviceCred.uuid, "osaka.example"));
}

TEST_F(MemberJoin, AMacWithoutAConfigurationGetsTheFleetsServersWithTheDefaultInUse) {
  // Removes the file the fixture wrote, so no link is in use before the join. The default then
  // becomes the current server without a switch being asked for.
  std::filesystem::remove(config_path_);
  FleetReplyBody joined = Join(Code(Enrollment(Manifest(2))));
  ASSERT_EQ(joined.status, 200) << joined.raw;
  EXPECT_EQ(readCurrentPair(config_path_).name, "osaka");
  EXPECT_THAT(core_.switches, IsEmpty());
  // Unset rather than false, because the setting is read before the servers are written and there
  // was no configuration yet.
  EXPECT_FALSE(Member()->applied_global.has_value());
}

TEST_F(MemberJoin, AChangedLinkInUseIsSwitchedAndAFailedSwitchIsReported) {
  // The server in use has the fleet server's name and address but another user, so adoption
  // changes the link in use and a switch is due.
  WriteConfig("servers:\n    - name: tokyo\n      link: " + UserLink("old-user", "tokyo.example") + "\ncurrent: tokyo\n");
  // The sentinel has to come out as the text "arm_failed", both in the answer and in the record.
  core_.switch_fails = &coreapi::ErrSwitchArmFailed;
  FleetReplyBody joined = Join(Code(Enrollment(Manifest(2))));
  ASSERT_EQ(joined.status, 200) << joined.raw;
  EXPECT_EQ(joined.body.value("switch_outcome", ""), "arm_failed");
  EXPECT_EQ(Member()->last_error, "arm_failed");
  EXPECT_EQ(Link("tokyo"), UserLink("old-user", "tokyo.example")) << "put back";
  // The Core was asked for the new link even though the configuration is back on the old one. The
  // space at the end is the empty udp.
  EXPECT_THAT(core_.switches, ElementsAre("tokyo " + UserLink(kMemberCred.uuid, "tokyo.example") + " "));
}

}  // namespace
}  // namespace trelm::guardian
