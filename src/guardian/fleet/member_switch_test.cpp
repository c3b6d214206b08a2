/*
 * Runs the live switch and the leave against a configuration on disk and a fake Core, then checks
 * the answer, the files left behind and what the Core was asked to do. The switch tests write a
 * one-server configuration, hand in the links before and after, and read the file back to see
 * whether the old links returned. The leave tests fill the fleet folder first and replace single
 * hooks in a copy of the Core's deps to make the erase fail or to take the lock halfway through.
 */
#include "guardian/fleet/member_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/dir.h"
#include "base/log.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/member_fixture.h"
#include "guardian/fleet/report_sender.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kOldTokyo = UserLink("old-user", "tokyo.example");
const std::string kNewTokyo = UserLink("new-user", "tokyo.example");
const std::string kOldUDP = "hysteria2://old@tokyo.example:8443/";

// The only entry is also the current one. The udp line is left out when empty, so tests can tell a
// missing key from a present one.
std::string OneServer(std::string_view name, std::string_view link, std::string_view udp = "") {
  std::string text = fmt::format("servers:\n    - name: {}\n      link: {}\n", name, link);
  if (!udp.empty()) text += fmt::format("      udp: {}\n", udp);
  return text + fmt::format("current: {}\n", name);
}

class MemberSwitch : public MemberFixture {
 protected:
  // Matches the exact name, unlike the revert. A missing entry fails the test but lets it go on
  // with an empty server.
  config::Server Entry(std::string_view name) {
    auto listed = setup::ListServers(config_path_);
    EXPECT_TRUE(listed);
    for (const config::Server& server : listed.value_or(setup::ServerList{}).servers) {
      if (server.name == name) return server;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
};

TEST_F(MemberSwitch, OnlyChangedLinksOfARunningCoreSwitch) {
  WriteConfig(OneServer("tokyo-renamed", kOldTokyo));
  // Only the name differs from the file, so this must not reach the Core.
  const currentPair same_links{.name = "tokyo", .link = kOldTokyo, .udp = "", .ok = true};
  EXPECT_EQ(memberSwitchIfNeeded(config_path_, same_links, true, core_.Deps()), "");

  WriteConfig(OneServer("tokyo", kNewTokyo));
  const currentPair before{.name = "tokyo", .link = kOldTokyo, .udp = "", .ok = true};
  EXPECT_EQ(memberSwitchIfNeeded(config_path_, before, false, core_.Deps()), "") << "a Core that is down";
  EXPECT_EQ(memberSwitchIfNeeded(config_path_, currentPair{}, true, core_.Deps()), "") << "nothing before";
  // Checked after all three calls, since an empty outcome alone could also mean a switch that
  // succeeded.
  EXPECT_THAT(core_.switches, IsEmpty());

  EXPECT_EQ(memberSwitchIfNeeded(config_path_, before, true, core_.Deps()), "");
  // The trailing space stands before the empty UDP link.
  EXPECT_THAT(core_.switches, ElementsAre("tokyo " + kNewTokyo + " "));
}

// The first case finds tokyo-2 by match key and adds the old UDP link, which the file lacked. In
// the second the old link has no key, so Tokyo is found through the name tokyo, and its UDP line
// must go because the old UDP link was empty. In the third the entry holds the link of another
// user, which is not the new link, so the file stays as written.
TEST_F(MemberSwitch, AFailedSwitchPutsTheOldLinksBackWhereTheNewOnesAre) {
  struct Case {
    const char* name;
    std::string config;
    currentPair before, after;
    std::string entry;  // the entry put back; empty: none
    std::string log;
  } cases[] = {
      {"by match key, under another name", OneServer("tokyo-2", kNewTokyo),
       {.name = "tokyo", .link = kOldTokyo, .udp = kOldUDP, .ok = true},
       {.name = "tokyo", .link = kNewTokyo, .udp = "", .ok = true}, "tokyo-2", ""},
      {"by name when the old link has no match key", OneServer("Tokyo", kNewTokyo, "hysteria2://new@tokyo.example:8443/"),
       {.name = "tokyo", .link = "hysteria2://old@tokyo.example:8443/", .udp = "", .ok = true},
       {.name = "tokyo", .link = kNewTokyo, .udp = "hysteria2://new@tokyo.example:8443/", .ok = true}, "Tokyo", ""},
      {"no entry carries the new link", OneServer("tokyo", UserLink("third", "tokyo.example")),
       {.name = "tokyo", .link = kOldTokyo, .udp = "", .ok = true},
       {.name = "tokyo", .link = kNewTokyo, .udp = "", .ok = true}, "",
       "guardian_fleet_member_switch_revert_skipped reason=no_target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    const std::string written = ConfigText();
    base::LogCapture log;
    FakeCore core{.switch_fails = &coreapi::ErrSwitchRolledBack};
    EXPECT_EQ(memberSwitchTo(config_path_, c.before, c.after, core.Deps()), "rolled_back");
    if (c.entry.empty()) {
      EXPECT_EQ(ConfigText(), written);
    } else {
      const config::Server entry = Entry(c.entry);
      EXPECT_EQ(entry.link, c.before.link);
      EXPECT_EQ(entry.udp, c.before.udp) << "an empty old UDP link removes the key";
      // Looks at the raw text, because a parsed entry could not tell an absent udp key from an
      // empty one.
      EXPECT_EQ(ConfigText().find("udp:") == std::string::npos, c.before.udp.empty());
    }
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("guardian_fleet_member_switch_failed name=\"tokyo\" outcome=rolled_back")));
    if (!c.log.empty()) {
      EXPECT_THAT(log.Messages(), Contains(c.log));
    }
  }
}

// The same pair is passed as before and after, so the failed switch has nothing to put back and
// returns before looking for an entry.
TEST_F(MemberSwitch, AnyOtherSwitchFailureIsTheGenericOutcomeAndSameLinksStayUntouched) {
  WriteConfig(OneServer("tokyo", kNewTokyo));
  const std::string written = ConfigText();
  FakeCore core{.switch_fails_generic = true};
  const currentPair after{.name = "tokyo", .link = kNewTokyo, .udp = "", .ok = true};
  EXPECT_EQ(memberSwitchTo(config_path_, after, after, core.Deps()), "servers_hot_switch_failed");
  EXPECT_EQ(ConfigText(), written);
}

class MemberLeave : public MemberFixture {
 protected:
  FleetReplyBody Leave() { return Parsed(fleetLeave(config_path_, deps_)); }
  // Creates both things besides the record that a leave removes: the shared policy and an outbox
  // with one file in it.
  void FillFleetFolder() {
    ASSERT_TRUE(fleetfile::WriteJSONAtomic(fleetfile::SharedPolicyPath(config_path_), fleet::ToJSON(fleet::Rules{}), 0600));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("fleet/outbox"), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("fleet/outbox/0123456789abcdef0123456789abcdef"), "\"AA==\"\n",
                                      {.mode = 0600}));
  }
  // A copy, so a test can replace a hook here, while reloads are still counted in core_.
  fleetMemberDeps deps_ = core_.Deps();
};

TEST_F(MemberLeave, RemovesTheFleetsFilesReloadsAndAnswersTheFleetLeft) {
  SaveMember(Joined(4));
  FillFleetFolder();
  std::vector<std::string> erased;
  // The erase reports failure, and the leave must still answer 200 and remove everything.
  deps_.eraseStatus = [&](const base::Context&, const std::string& id) -> base::Status {
    erased.push_back(id);
    return base::Fail(errFleetEraseSkipped);
  };
  const std::string config = ConfigText();
  FleetReplyBody left = Leave();
  EXPECT_EQ(left.status, 200) << left.raw;
  EXPECT_EQ(left.body.value("fleet_id", ""), admin_.fleet_id);
  EXPECT_EQ(left.body.value("member", ""), "alice");
  EXPECT_THAT(erased, ElementsAre(fleet::StatusPrefix(member_key_) + "d0d0d0d0d0d0d0d0"));
  EXPECT_FALSE(Member());
  EXPECT_FALSE(SharedPolicyExists());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("fleet/outbox")));
  EXPECT_EQ(core_.reloads, 1);
  EXPECT_EQ(ConfigText(), config) << "the adopted servers stay";

  // The record went with the first leave, so the second finds no membership.
  FleetReplyBody again = Leave();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, nlohmann::json({{"code", "fleet_not_a_member"}}));
}

// The record fails to load, which is not the same as having none: the answer is 200 instead of
// 409. The reply carries no fleet_id because the state behind it was never filled.
TEST_F(MemberLeave, AnInvalidRecordIsRemovedAndTheAnswerIsEmpty) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("fleet"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(StatePath(), "{\"fleet_id\":\"x\"}", {.mode = 0600}));
  FleetReplyBody left = Leave();
  EXPECT_EQ(left.status, 200) << left.raw;
  EXPECT_EQ(left.body.value("fleet_id", "?"), "?") << left.raw;
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(MemberLeave, BusyAtEitherTry) {
  SaveMember(Joined(4));
  {
    std::lock_guard held(fleetMemberMu());
    EXPECT_EQ(Leave().body.value("code", ""), "fleet_busy");
  }
  // The second try finds the lock taken by whoever came in while the status was erased.
  std::unique_lock<std::mutex> taken;
  // This hook runs between the two holds, when the leave has released the lock. Keeping it in
  // taken makes the second try fail after the status was erased but before a file is touched.
  deps_.eraseStatus = [&](const base::Context&, const std::string&) -> base::Status {
    taken = std::unique_lock(fleetMemberMu());
    return base::Ok();
  };
  FleetReplyBody busy = Leave();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, nlohmann::json({{"code", "fleet_busy"}, {"error", "Ops"}}));
  taken.unlock();
  EXPECT_TRUE(Member()) << "nothing was removed";
}

// The record's path is a folder with a file in it, so it can neither be read as a record nor
// removed by a plain remove. The policy is deleted before that failure, which is why the answer is
// 500 and yet the Core reloads once.
TEST_F(MemberLeave, TheRulesAreReloadedOnceTheirFileIsGoneEvenWhenTheRecordStays) {
  SaveMember(Joined(4));
  FillFleetFolder();
  // A record that cannot be removed: a folder in its place holding a file.
  std::filesystem::remove(StatePath());
  ASSERT_TRUE(base::MkdirAll(StatePath(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(StatePath() + "/keep", "x", {.mode = 0600}));
  base::LogCapture log;
  FleetReplyBody left = Leave();
  EXPECT_EQ(left.status, 500) << left.raw;
  EXPECT_EQ(left.body, nlohmann::json({{"code", "fleet_failed"}}));
  EXPECT_FALSE(SharedPolicyExists());
  EXPECT_EQ(core_.reloads, 1);
}

}  // namespace
}  // namespace trelm::guardian
