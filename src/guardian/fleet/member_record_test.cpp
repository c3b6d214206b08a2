/*
 * Checks how the member side compares servers, cleans device names, updates its record, adopts a
 * manifest and answers when busy. The first three tests are tables over pure functions, where each
 * row's name is printed on failure. The MemberRecord tests work on real files through the fixture:
 * they write a configuration or a record, call the function, and look at the result or the
 * captured log.
 */
#include "guardian/fleet/member_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/digest.h"
#include "guardian/fleet/member_fixture.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;

// The rows follow the function's order of decisions: an unreadable host ends it with false,
// differing hosts with true, and ports are compared only when both links state one. The user part
// of a link plays no role, as the last row shows.
TEST(ServerEndpointMoved, HostsIgnoringCaseThenPortsWhenBothAreKnown) {
  struct Case {
    const char* name;
    std::string old_link, new_link;
    bool want;
  } cases[] = {
      {"same host in capitals, no ports", "hysteria2://p@Tokyo.Example/", "hysteria2://p@tokyo.example/", false},
      {"same host, 443 and 8443", UserLink("u", "tokyo.example", 443), UserLink("u", "tokyo.example", 8443), true},
      {"only one link has a port", "hysteria2://p@tokyo.example/", "hysteria2://p@tokyo.example:8443/", false},
      {"another host", UserLink("u", "tokyo.example"), UserLink("u", "osaka.example"), true},
      {"no readable host", "not a link", UserLink("u", "osaka.example"), false},
      {"same endpoint, other user", UserLink("a", "tokyo.example"), UserLink("b", "tokyo.example"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(serverEndpointMoved(c.old_link, c.new_link), c.want) << c.name;
}

// The pair carries both a main and a UDP link, and a digest over both or over the main link alone
// must match. The row with digest "00" has the right host and host matching allowed, yet expects
// false: a reported digest must not fall through to the host.
TEST(MatchesRuntime, ByDigestWhenReportedElseByHostOnlyWhenAllowed) {
  const std::string link = UserLink("u", "Tokyo.Example");
  const std::string udp = "hysteria2://pw@tokyo.example:8443/";
  // The link's host is written "Tokyo.Example" while the runtime rows use lower case, one with
  // spaces around it, so the host row also covers case folding and trimming.
  const currentPair pair{.name = "tokyo", .link = link, .udp = udp, .ok = true};
  struct Case {
    const char* name;
    currentPair pair;
    bool allow_host;
    coreapi::RuntimeState runtime;
    bool want;
  } cases[] = {
      {"digest of both links", pair, false, {.ServerHost = "elsewhere", .TransportDigest = config::TransportDigest(link, udp)}, true},
      {"digest of the main link alone", pair, false, {.TransportDigest = config::TransportDigest(link, "")}, true},
      {"a digest ignores the host", pair, true, {.ServerHost = "tokyo.example", .TransportDigest = "00"}, false},
      {"host, allowed", pair, true, {.ServerHost = " tokyo.example "}, true},
      {"host, not allowed", pair, false, {.ServerHost = "tokyo.example"}, false},
      {"another host", pair, true, {.ServerHost = "osaka.example"}, false},
      {"nothing read", currentPair{}, true, {.ServerHost = "tokyo.example"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesRuntime(c.pair, c.allow_host, c.runtime), c.want) << c.name;
}

// Goes through deviceNameFrom rather than cleanDeviceName, so the same rows cover both the
// cleaning and the fallback to the host name. In the second row just the escape byte, 0x7F and the
// two-byte U+0085 vanish; the printable "[31m" after the escape stays.
TEST(CleanDeviceName, ControlsGoSpacesTrimAndSixtyFourCodePointsStay) {
  // 65 code points in 66 bytes. The "é" is the one beyond the limit and must disappear whole, not
  // leave half of its two bytes behind.
  const std::string sixty_five = std::string(64, 'a') + "é";
  struct Case {
    const char* name;
    std::optional<std::string> computer;
    std::string host, want;
  } cases[] = {
      {"the command's newline", "Alice’s MacBook\n", "host", "Alice’s MacBook"},
      {"controls inside", std::string("Ali\x1b[31mce\x7f\xc2\x85!"), "host", "Ali[31mce!"},
      {"65 code points", sixty_five, "host", std::string(64, 'a')},
      {"64 code points with a multi-byte one", std::string(63, 'a') + "é", "host", std::string(63, 'a') + "é"},
      {"only controls and spaces", std::string("\t \x01\n"), "fallback-host", "fallback-host"},
      {"the command failed", std::nullopt, " mac-17 ", "mac-17"},
      {"neither", std::nullopt, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceNameFrom(c.computer, c.host), c.want) << c.name;
}

class MemberRecord : public MemberFixture {};

TEST_F(MemberRecord, FallbackServersAreTheOtherFleetServersInConfigurationOrder) {
  // "home" is configured but is not among the fleet's names, and "tokyo" is in use, so neither may
  // be returned. "Osaka" is capitalized to show that names are matched without regard to letter
  // case.
  WriteConfig("servers:\n"
              "    - name: home\n      link: hysteria2://pw@home.example:8443/\n"
              "    - name: Osaka\n      link: " + UserLink("u", "osaka.example") + "\n"
              "    - name: tokyo\n      link: " + UserLink("u", "tokyo.example") + "\n"
              "    - name: nara\n      link: " + UserLink("u", "nara.example") + "\n"
              "current: tokyo\n");
  memberState state = Joined(1);
  // Puts nara into the record's id-to-name map, which is what makes the configured server of that
  // name count as a fleet server.
  state.names[kNaraID] = "nara";
  std::vector<std::string> names;
  for (const config::Server& server : fleetFallbackServers(config_path_, state)) names.push_back(server.name);
  EXPECT_THAT(names, ElementsAre("Osaka", "nara"));

  // An unclosed list does not parse, and the result must be an empty list rather than an error.
  WriteConfig("servers: [");
  EXPECT_TRUE(fleetFallbackServers(config_path_, state).empty());
}

TEST_F(MemberRecord, UpdatesWaitForTheLockAndLeaveARemovedMemberAlone) {
  memberState revoked = Joined(3);
  revoked.revoked = true;
  revoked.device.clear();
  SaveMember(revoked);
  bool called = false;
  // The lambda's assignment both records the call and answers "changed". For a removed member the
  // update must return none without running it, so `called` stays false.
  EXPECT_FALSE(updateMemberState(config_path_, [&](memberState&) { return called = true; }));
  EXPECT_FALSE(called);

  memberState fresh = Joined(3);
  fresh.device.clear();
  SaveMember(fresh);
  // ensureDeviceID has the shape updateMemberState expects of a mutation, so it is passed
  // directly. The first call creates and saves an identifier of 16 characters; the second finds
  // it, answers false, and the identifier stays the same.
  auto updated = updateMemberState(config_path_, ensureDeviceID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->state.device.size(), 16u);
  EXPECT_EQ(Member()->device, updated->state.device);
  auto again = updateMemberState(config_path_, ensureDeviceID);
  EXPECT_EQ(again->state.device, updated->state.device);
}

TEST_F(MemberRecord, AdoptionPutsTheDefaultFirstAndRefusesAnUnusableName) {
  auto adopted = memberAdoption(kMemberCred, Manifest(1));
  ASSERT_TRUE(adopted);
  // Osaka is this manifest's default and must come before Tokyo in the adopted order.
  EXPECT_THAT(adopted->ids, ElementsAre(kOsakaID, kTokyoID));
  EXPECT_EQ(adopted->servers[0].Link, UserLink(kMemberCred.uuid, "osaka.example"));
  EXPECT_FALSE(adopted->servers[0].MatchKey.empty());

  // The space in "nara east" makes the name unusable. The error quotes the server's id, not the
  // name that was refused.
  auto spaced = memberAdoption(kMemberCred, Manifest(1, {{.id = kNaraID, .name = "nara east", .link = FleetLink("nara.example")}}));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(), fmt::format("server {} has an unusable name", kNaraID));
}

TEST_F(MemberRecord, TheBusyAnswerNamesTheAdministratorOfAMember) {
  base::LogCapture log;
  // With no record saved yet, the body holds the code alone. After SaveMember the same call adds
  // the administrator's name as "error", and both calls log their action.
  FleetReplyBody outsider = Parsed(fleetMemberBusy(config_path_, "join"));
  EXPECT_EQ(outsider.status, 409);
  EXPECT_EQ(outsider.body, nlohmann::json({{"code", "fleet_busy"}}));
  SaveMember(Joined(1));
  EXPECT_EQ(Parsed(fleetMemberBusy(config_path_, "leave")).body, nlohmann::json({{"code", "fleet_busy"}, {"error", "Ops"}}));
  EXPECT_THAT(log.Messages(), ElementsAre("guardian_fleet_member_busy action=join", "guardian_fleet_member_busy action=leave"));
}

}  // namespace
}  // namespace trelm::guardian
