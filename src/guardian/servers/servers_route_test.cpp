/*
 * Covers the editing actions of the route: add, replace, remove, rename, name_single and
 * auto_switch. A table drives most cases through one loop that writes a configuration, posts a
 * body and then compares the status, the reply, the file and the number of fleet requests. The
 * shared rule is that a success answers with the new list, while a refusal answers with a code
 * alone and leaves the file byte for byte as it was. The later tests look at reply fields, the UDP
 * link, the settings file and servers that came from a fleet.
 */
#include "guardian/servers/servers_route_fixture.h"

namespace trelm::guardian {
namespace {

// One edit and its full result. names_after and current_after are checked for refusals too, where
// they describe the unchanged configuration.
struct EditCase {
  std::string name;
  std::string config;
  json body;
  int status;
  std::string code;  // for failures
  std::vector<std::string> names_after;
  std::string current_after;
};

TEST_F(ServersRouteTest, EditsAndTheirRefusals) {
  const std::string two = TwoServers();
  // The form with a single server line and no list. name_single turns it into a list of one; until
  // then the list of names is empty and so is current.
  const std::string legacy = "server: trojan://pw@old.example:443\nglobal: true\n";
  // The codes separate causes that share status 400: a missing or contradictory field gives
  // servers_bad_request, an unusable link the action's own failure code. The order of checks shows
  // in the clear_udp rows: with a readable udp the conflict is reported, with an unreadable one
  // servers_replace_failed comes first. An add without a name takes the link's host, so k.example
  // works while the IPv6 host 2001:db8::1 makes an invalid name. A rename that changes just the
  // case is allowed, because the only entry it collides with is itself.
  const EditCase cases[] = {
      {"add with a name", two, {{"action", "add"}, {"name", "kyoto"}, {"link", "trojan://pw@k.example:443"}}, 200, "",
       {"tokyo", "Osaka", "kyoto"}, "tokyo"},
      {"add names a server after its host", two, {{"action", " ADD "}, {"link", "trojan://pw@k.example:443"}}, 200, "",
       {"tokyo", "Osaka", "k.example"}, "tokyo"},
      {"add of a taken name", two, {{"action", "add"}, {"name", "OSAKA"}, {"link", "trojan://pw@k.example:443"}}, 409,
       "servers_name_exists", {"tokyo", "Osaka"}, "tokyo"},
      {"add with a link without host", two, {{"action", "add"}, {"name", "x"}, {"link", "not a link"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"add deriving an invalid name", two, {{"action", "add"}, {"link", "trojan://pw@[2001:db8::1]:443"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"add with a UDP link without host", two,
       {{"action", "add"}, {"name", "x"}, {"link", "trojan://pw@k.example:443"}, {"udp", "not a link"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"add with an invalid given name", two, {{"action", "add"}, {"name", "a b"}, {"link", "trojan://pw@k:443"}}, 400,
       "servers_add_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"replace", two, {{"action", "replace"}, {"name", "osaka"}, {"link", "trojan://pw@o2.example:443"}}, 200, "",
       {"tokyo", "Osaka"}, "tokyo"},
      {"replace of an unknown name", two, {{"action", "replace"}, {"name", "nara"}, {"link", kTokyo}}, 400,
       "servers_unknown_name", {"tokyo", "Osaka"}, "tokyo"},
      {"replace without link", two, {{"action", "replace"}, {"name", "tokyo"}}, 400, "servers_bad_request",
       {"tokyo", "Osaka"}, "tokyo"},
      {"replace with a bad link", two, {{"action", "replace"}, {"name", "tokyo"}, {"link", "not a link"}}, 400,
       "servers_replace_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"replace with clear_udp and udp", two,
       {{"action", "replace"}, {"name", "tokyo"}, {"link", kTokyo}, {"udp", "hysteria2://pw@h:1/"}, {"clear_udp", true}},
       400, "servers_bad_request", {"tokyo", "Osaka"}, "tokyo"},
      {"replace with clear_udp and an unreadable udp", two,
       {{"action", "replace"}, {"name", "tokyo"}, {"link", kTokyo}, {"udp", "not a link"}, {"clear_udp", true}}, 400,
       "servers_replace_failed", {"tokyo", "Osaka"}, "tokyo"},
      {"remove", two, {{"action", "remove"}, {"name", " osaka "}}, 200, "", {"tokyo"}, "tokyo"},
      {"remove the current server", two, {{"action", "remove"}, {"name", " TOKYO "}}, 409, "servers_remove_current",
       {"tokyo", "Osaka"}, "tokyo"},
      {"remove an unknown name", two, {{"action", "remove"}, {"name", "nara"}}, 400, "servers_unknown_name",
       {"tokyo", "Osaka"}, "tokyo"},
      {"remove without name", two, {{"action", "remove"}}, 400, "servers_bad_request", {"tokyo", "Osaka"}, "tokyo"},
      {"rename the current server", two, {{"action", "rename"}, {"name", "TOKYO"}, {"new_name", "kyoto"}}, 200, "",
       {"kyoto", "Osaka"}, "kyoto"},
      {"rename changing the case only", two, {{"action", "rename"}, {"name", "osaka"}, {"new_name", "OSAKA"}}, 200, "",
       {"tokyo", "OSAKA"}, "tokyo"},
      {"rename to the identical name", two, {{"action", "rename"}, {"name", "Osaka"}, {"new_name", "Osaka"}}, 400,
       "servers_bad_request", {"tokyo", "Osaka"}, "tokyo"},
      {"rename onto another server", two, {{"action", "rename"}, {"name", "tokyo"}, {"new_name", "osaka"}}, 409,
       "servers_name_exists", {"tokyo", "Osaka"}, "tokyo"},
      {"rename to an invalid name", two,
       {{"action", "rename"}, {"name", "tokyo"}, {"new_name", std::string(33, 'a')}}, 400, "servers_bad_name",
       {"tokyo", "Osaka"}, "tokyo"},
      {"rename of an unknown name", two, {{"action", "rename"}, {"name", "nara"}, {"new_name", "kobe"}}, 400,
       "servers_unknown_name", {"tokyo", "Osaka"}, "tokyo"},
      {"name_single", legacy, {{"action", "name_single"}, {"new_name", "home"}}, 200, "", {"home"}, "home"},
      {"name_single from the host", legacy, {{"action", "name_single"}}, 200, "", {"old.example"}, "old.example"},
      {"name_single with a bad name", legacy, {{"action", "name_single"}, {"new_name", "a/b"}}, 400,
       "servers_bad_name", {}, ""},
      {"name_single on a list", two, {{"action", "name_single"}, {"new_name", "x"}}, 200, "", {"tokyo", "Osaka"},
       "tokyo"},
      {"auto_switch without enabled", two, {{"action", "auto_switch"}}, 400, "servers_bad_request", {"tokyo", "Osaka"},
       "tokyo"},
      {"an unknown action", two, {{"action", "switch"}, {"name", "Osaka"}}, 400, "servers_unknown_action",
       {"tokyo", "Osaka"}, "tokyo"},
      {"an unknown key", two, {{"action", "remove"}, {"name", "Osaka"}, {"force", true}}, 400, "servers_bad_request",
       {"tokyo", "Osaka"}, "tokyo"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.config);
    // The counter runs on across the rows, so each row compares against its value just before the
    // request.
    const int issued_before = issue_soon_;
    auto reply = Post(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(reply)["current"], c.current_after);
      // One fleet request per accepted edit. This includes name_single on a configuration that
      // already has a list, which answers 200 and leaves the names as they were.
      EXPECT_EQ(issue_soon_, issued_before + 1);
    } else {
      // Compared as a whole object, so a refusal carries no list and no message beside the code.
      EXPECT_EQ(Body(reply), json({{"code", c.code}}));
      EXPECT_EQ(Contents(), c.config) << "a refusal changes nothing";
      EXPECT_EQ(issue_soon_, issued_before);
    }
    EXPECT_EQ(Names(), c.names_after);
    EXPECT_EQ(Current(), c.current_after);
  }
}

// No name is sent, so k.example comes from the link. The entry is appended, which puts it at index
// 2, and it has no peak or fleet fields because no source knows it.
TEST_F(ServersRouteTest, AddReportsTheAddedServer) {
  Put(TwoServers());
  auto body = Body(Post({{"action", "add"}, {"link", "trojan://pw@k.example:443"}, {"udp", "hysteria2://pw@k.example:1/"}}));
  EXPECT_EQ(body["added"], "k.example");
  EXPECT_EQ(body["servers"][2], json::parse(R"({"name":"k.example","host":"k.example","port":443,
                                                "udp_host":"k.example","current":false})"));
  // The link matches no known deployment, so this is a plain add.
  EXPECT_FALSE(body.contains("moved"));
}

TEST_F(ServersRouteTest, ReplaceKeepsOrClearsTheUDPLink) {
  Put(TwoServers());
  // The new link has the host t2.example, but the stored UDP link keeps tokyo.example. Replace
  // leaves it untouched unless the request says otherwise, unlike a move, where the UDP link
  // follows the host.
  ASSERT_EQ(Post({{"action", "replace"}, {"name", "tokyo"}, {"link", "trojan://pw@t2.example:443"}}).status, 200);
  EXPECT_EQ(setup::ListServers(files_.config_path)->servers[0].udp, "hysteria2://pw@tokyo.example:8443/");
  // The same link again, now with clear_udp: the entry stays and just its UDP link is emptied.
  ASSERT_EQ(Post({{"action", "replace"}, {"name", "tokyo"}, {"link", "trojan://pw@t2.example:443"}, {"clear_udp", true}})
                .status,
            200);
  EXPECT_EQ(setup::ListServers(files_.config_path)->servers[0].udp, "");
}

// The switch lives in the settings file and not in the server configuration. The file does not
// exist at first, so turning it on has to create it.
TEST_F(ServersRouteTest, AutoSwitchWritesTheSettingsFile) {
  Put(TwoServers());
  auto on = Post({{"action", "auto_switch"}, {"enabled", true}});
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(Body(on)["auto_switch"], true);
  auto off = Post({{"action", "auto_switch"}, {"enabled", false}});
  EXPECT_EQ(Body(off)["auto_switch"], false);
  // Turning it off removes the key instead of storing false; a list reads a missing key as off.
  EXPECT_THAT(base::ReadFile(files_.local_settings).value_or(""), ::testing::Not(HasSubstr("servers_auto_switch")));
  EXPECT_EQ(issue_soon_, 0) << "auto_switch asks no fleet issue";
}

// An entry named in the fleet's member record belongs to the administrator, so the route refuses
// to change it here. The record says "osaka" and the request " Osaka "; both are matched to the
// entry after trimming and case folding.
TEST_F(ServersRouteTest, FleetGivenServersAreNotEdited) {
  Put(TwoServers());
  const std::string fleet = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(fleet.c_str(), 0700), 0);
  const std::string key32 = base::kBase64Std.Encode(std::string(32, 'k'));
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/member.json",
                                    json{{"fleet_id", "f"}, {"key", key32}, {"sign_pub", key32}, {"names", {{"x", "osaka"}}}}
                                        .dump())
                  .has_value());
  // One body serves all three actions: the fields an action does not use are still known keys, so
  // they do not cause a bad request and the 409 comes from the fleet check.
  for (const char* action : {"remove", "rename", "replace"}) {
    auto reply = Post({{"action", action}, {"name", " Osaka "}, {"new_name", "n"}, {"link", kTokyo}});
    EXPECT_EQ(reply.status, 409) << action;
    EXPECT_EQ(Body(reply)["code"], "servers_fleet_managed") << action;
  }
  // Membership of a fleet protects its own entries, not the list, so a server of one's own can
  // still be added.
  EXPECT_EQ(Post({{"action", "add"}, {"name", "kyoto"}, {"link", "trojan://pw@k:443"}}).status, 200);
}

// A credential rotated on the same deployment, or the deployment at a new address: the
// entry follows the new link instead of a second entry appearing.

}  // namespace
}  // namespace trelm::guardian
