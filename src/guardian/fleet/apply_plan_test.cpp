/*
 * Runs planApply on in-memory configurations, records and manifests and checks each field of the
 * plan. A table covers adoption, replacement, removal, switching and the global flag, one PlanCase
 * per situation. A second test covers the exact links of a server kept after leaving the fleet,
 * and a manifest that yields an error instead of a plan.
 */
#include "guardian/fleet/apply_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/fleet/member_fixture.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kUser = kMemberCred.uuid;

// Builds a manifest entry. Its links come without the member's credentials, which the adoption has
// to place before they can equal a configured link.
fleet::Server Fleet(std::string id, std::string name, std::string host, std::string udp = "") {
  return {.id = std::move(id), .name = std::move(name), .link = FleetLink(host), .udp = std::move(udp)};
}
// Builds a configured entry whose link already carries the member's uuid, so for the same host it
// equals what the adoption makes of Fleet's link.
config::Server Local(std::string name, std::string host, std::string udp = "") {
  return {.name = std::move(name), .link = UserLink(kUser, host), .udp = std::move(udp)};
}

// Inputs come first, then the expected plan. Fields a case leaves out keep their defaults, so an
// omitted expectation still asserts something: no switch, nothing removed, no global change.
struct PlanCase {
  const char* name;
  std::vector<config::Server> configured;
  std::string current;
  bool config_global = false;
  std::map<std::string, std::string> recorded;
  std::optional<bool> applied_global;
  std::vector<fleet::Server> offered;
  std::string default_id;
  bool manifest_global = false;
  // Expected:
  std::vector<std::string> adopted;   // "name<replace" in plan order
  std::vector<std::string> ids;
  std::string switch_to;
  bool current_removed = false;
  std::vector<std::string> remove;
  bool global_changed = false;
};

// Joins name and replaced entry so one comparison covers both and their order: "kanto<tokyo" is a
// rename, while "osaka<" replaces nothing by name.
std::vector<std::string> Adopted(const applyPlan& plan) {
  std::vector<std::string> out;
  for (const setup::AdoptedServer& s : plan.Servers) out.push_back(s.Name + "<" + s.Replace);
  return out;
}

TEST(PlanApply, ServersToAdoptRemoveAndSwitchTo) {
  // The configured form of the UDP link, with the member's password in it. A manifest link to port
  // 8443 equals it once the password is placed and needs no switch; one to port 9443 differs and
  // sets switch_to.
  const std::string hy_old = "hysteria2://" + kMemberCred.hy2_password + "@tokyo.example:8443/";
  // Some inputs are chosen to rule out a lucky pass. The current name "Tokyo" against the entry
  // "tokyo" shows that names match regardless of case. With two servers dropped, the entries stand
  // as nara, osaka, tokyo but Remove must be tokyo, nara, which follows the ids and neither the
  // names nor the configuration.
  const PlanCase cases[] = {
      {.name = "the default listed last is adopted first",
       .offered = {Fleet(kTokyoID, "tokyo", "tokyo.example"), Fleet(kOsakaID, "osaka", "osaka.example")},
       .default_id = kOsakaID,
       .adopted = {"osaka<", "tokyo<"}, .ids = {kOsakaID, kTokyoID}},
      {.name = "a new name from the administrator replaces the recorded entry",
       .configured = {Local("tokyo", "tokyo.example")}, .current = "tokyo", .recorded = {{kTokyoID, "tokyo"}},
       .offered = {Fleet(kTokyoID, "kanto", "tokyo.example")}, .default_id = kTokyoID,
       .adopted = {"kanto<tokyo"}, .ids = {kTokyoID}},
      {.name = "an entry the user renamed is left to its match key",
       .configured = {Local("my-tokyo", "tokyo.example")}, .current = "my-tokyo", .recorded = {{kTokyoID, "tokyo"}},
       .offered = {Fleet(kTokyoID, "tokyo", "tokyo.example")}, .default_id = kTokyoID,
       .adopted = {"tokyo<"}, .ids = {kTokyoID}},
      {.name = "the server in use left the fleet: kept, never removed",
       .configured = {Local("tokyo", "tokyo.example"), Local("osaka", "osaka.example")}, .current = "Tokyo",
       .recorded = {{kTokyoID, "tokyo"}, {kOsakaID, "osaka"}},
       .offered = {Fleet(kOsakaID, "osaka", "osaka.example")}, .default_id = kOsakaID,
       .adopted = {"osaka<osaka", "tokyo<tokyo"}, .ids = {kOsakaID, kTokyoID}, .current_removed = true},
      {.name = "two dropped at once go in ascending order of id",
       .configured = {Local("nara", "nara.example"), Local("osaka", "osaka.example"), Local("tokyo", "tokyo.example")},
       .current = "home", .recorded = {{kNaraID, "nara"}, {kOsakaID, "osaka"}, {kTokyoID, "tokyo"}},
       .offered = {Fleet(kOsakaID, "osaka", "osaka.example")}, .default_id = kOsakaID,
       .adopted = {"osaka<osaka"}, .ids = {kOsakaID}, .remove = {"tokyo", "nara"}},
      {.name = "a fleet server deleted by hand comes back, or is not removed again",
       .configured = {}, .recorded = {{kTokyoID, "tokyo"}, {kOsakaID, "osaka"}},
       .offered = {Fleet(kOsakaID, "osaka", "osaka.example")}, .default_id = kOsakaID,
       .adopted = {"osaka<"}, .ids = {kOsakaID}},
      {.name = "only the UDP link of the server in use changed",
       .configured = {Local("tokyo", "tokyo.example", hy_old)}, .current = "tokyo", .recorded = {{kTokyoID, "tokyo"}},
       .offered = {Fleet(kTokyoID, "tokyo", "tokyo.example", "hysteria2://tokyo.example:9443/")},
       .default_id = kTokyoID,
       .adopted = {"tokyo<tokyo"}, .ids = {kTokyoID}, .switch_to = "tokyo"},
      {.name = "unchanged links of the server in use need no switch",
       .configured = {Local("tokyo", "tokyo.example", hy_old)}, .current = "tokyo", .recorded = {{kTokyoID, "tokyo"}},
       .offered = {Fleet(kTokyoID, "tokyo", "tokyo.example", "hysteria2://tokyo.example:8443/")},
       .default_id = kTokyoID, .adopted = {"tokyo<tokyo"}, .ids = {kTokyoID}},
      {.name = "a new global flag",
       .offered = {Fleet(kOsakaID, "osaka", "osaka.example")}, .default_id = kOsakaID, .manifest_global = true,
       .adopted = {"osaka<"}, .ids = {kOsakaID}, .global_changed = true},
      {.name = "the flag matches the configuration but not what was last applied",
       .config_global = true, .applied_global = false,
       .offered = {Fleet(kOsakaID, "osaka", "osaka.example")}, .default_id = kOsakaID, .manifest_global = true,
       .adopted = {"osaka<"}, .ids = {kOsakaID}, .global_changed = true},
  };
  for (const PlanCase& c : cases) {
    // Puts the case name into any failure message, since the assertions below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    config::Config config;
    config.servers = c.configured;
    config.current = c.current;
    config.global = c.config_global;
    memberState state{.cred = kMemberCred, .names = c.recorded, .applied_global = c.applied_global};
    fleet::Manifest manifest{.servers = c.offered, .default_id = c.default_id};
    manifest.rules.global = c.manifest_global;
    auto plan = planApply(config, state, manifest);
    // The plan is dereferenced below, so a failure has to stop here; it ends the whole test, and
    // later cases do not run.
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(Adopted(*plan), c.adopted);
    // The ids must line up with Servers index by index, including the entry appended for a server
    // that left the fleet.
    EXPECT_EQ(plan->ids, c.ids);
    EXPECT_EQ(plan->SwitchTo, c.switch_to);
    EXPECT_EQ(plan->CurrentRemoved, c.current_removed);
    EXPECT_EQ(plan->Remove, c.remove);
    EXPECT_EQ(plan->GlobalChanged, c.global_changed);
    EXPECT_EQ(plan->Rules, manifest.rules);
  }
}

// The first half has the server in use missing from the manifest, the second a name that the
// adoption refuses.
TEST(PlanApply, TheKeptServerInUseKeepsItsOwnLinksAndAnUnusableNameFailsThePlan) {
  config::Config config;
  // The UDP password "p" is not the member's, so the equality below would fail if the kept entry
  // were rebuilt from the credential.
  config.servers = {Local("tokyo", "tokyo.example", "hysteria2://p@tokyo.example:8443/")};
  config.current = "tokyo";
  memberState state{.cred = kMemberCred, .names = {{kTokyoID, "tokyo"}}};
  auto plan = planApply(config, state, {.servers = {Fleet(kOsakaID, "osaka", "osaka.example")}, .default_id = kOsakaID});
  ASSERT_TRUE(plan);
  // The manifest's osaka comes first and the kept tokyo is appended, hence index 1 below. The size
  // is asserted because that index would otherwise be out of range.
  ASSERT_EQ(plan->Servers.size(), 2u);
  EXPECT_EQ(plan->Servers[1].Link, config.servers[0].link);
  EXPECT_EQ(plan->Servers[1].UDP, config.servers[0].udp);
  EXPECT_TRUE(plan->Servers[1].MatchKey.empty());
  EXPECT_THAT(plan->Remove, IsEmpty());

  // The space makes the name unusable. The error names the server by its id, not by the refused
  // name.
  auto refused = planApply(config, state, {.servers = {Fleet(kOsakaID, "osaka city", "osaka.example")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("server {} has an unusable name", kOsakaID));
}

}  // namespace
}  // namespace trelm::guardian
