/*
 * Runs the device commands against a fake Guardian client and fake ssh remotes, checking the order
 * of requests as well as the messages a person sees. The fixture tests script one or more answers
 * per action with client.On, call runFleetDeviceAdd or runFleetDeviceRm, and then compare the
 * recorded actions, the dialled logins or the printed lines. The flag and name helpers are called
 * directly. The last test goes through RunApp and a fake socket server instead, so it also covers
 * the command line, the JSON line and the exit status.
 */
#include "cli/fleet/fleet_devices.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "cli/fleet/fake_fleet.h"
#include "cli/fleet/fleet_commands.h"
#include "cli/testing/fake_socket_server.h"
#include "cli/testing/run_in_process.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetCredential;
using guardianapi::FleetResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Blanks around the server and the target are dropped, so " work = admin@work " is stored under
// "work". The second "home" value replaces the first.
TEST(ParseFleetSSHFlags, ServerEqualsTarget) {
  auto logins = parseFleetSSHFlags({"home=root@1.2.3.4", " work = admin@work ", "home=me@home"});
  ASSERT_TRUE(logins);
  EXPECT_EQ(logins->at("home"), "me@home");
  EXPECT_EQ(logins->at("work"), "admin@work");
  // One case for each way to be incomplete: no equals sign, no server, no target, and both sides
  // blank once trimmed. All four give the same message.
  for (const char* bad : {"root@1.2.3.4", "=root@x", "home=", " = "}) {
    auto refused = parseFleetSSHFlags({bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "--ssh takes <server>=<user@host>");
  }
}

// The user behind sudo wins over root, the full name wins over the login, and blanks around the
// full name are trimmed. With neither a full name nor a login the result is "me", just as when
// there is no user at all.
TEST(AdminNameFrom, TheUserBehindSudoFirst) {
  const localUser root{"root", "root"};
  EXPECT_EQ(adminNameFrom(root, localUser{"ada", " Ada Lovelace "}), "Ada Lovelace");
  EXPECT_EQ(adminNameFrom(root, localUser{"ada", ""}), "ada");
  EXPECT_EQ(adminNameFrom(localUser{"", ""}, std::nullopt), "me");
  EXPECT_EQ(adminNameFrom(std::nullopt, std::nullopt), "me");
  EXPECT_EQ(adminNameFrom(localUser{"bob", "Bob B"}, std::nullopt), "Bob B");
}

const FleetCredential kSpare{.Member = "Ada", .Device = "d1", .UUID = "44444444-4444-4444-8444-444444444444"};

// Deps() hands out pointers to the fixture's own client and stream, so what it returns must not
// outlive the test that asked for it.
class FleetDevices : public testing::Test {
 protected:
  fleetAdminDeps Deps() { return {.client = &client, .dial = remotes.Dial(), .out = &out}; }
  fakes::FakeFleetClient client;
  fakes::FakeRemotes remotes;
  std::ostringstream out;
  const base::Context ctx = base::Context::Background();
};

// The fleet already knows "OFFICE", which matches the local "office" in spite of the case, so only
// home and work still need a login. The error must come after nothing but the status request and
// before any ssh connection, so that the person can run the command again with the logins added.
TEST_F(FleetDevices, NeedsLoginsBeforeAnythingChanges) {
  client.On("status", {FleetResponse{.Initialized = true, .Servers = {{.ID = "id0", .Name = "OFFICE"}}}});
  auto added = runFleetDeviceAdd(ctx, Deps(), {"home", "office", "work"}, {.AdminName = "Ada"});
  ASSERT_FALSE(added);
  const auto* needs = base::As<fleetNeedsSSHError>(added.error());
  ASSERT_NE(needs, nullptr);
  EXPECT_THAT(needs->Servers, ElementsAre("home", "work"));
  EXPECT_EQ(added.error().message(),
            "trelm needs to log in to home, work once over ssh to set up devices; run again with --ssh "
            "<server>=<user@host> for each");
  EXPECT_THAT(client.Actions(), ElementsAre("status"));
  EXPECT_TRUE(remotes.dialled.empty());
}

// An uninitialized status makes the add create the fleet first. The whole sequence is compared,
// because each step builds on the one before: the administrator must be a member before spare
// slots are added, and the server must hold the spare credential before a device is issued from
// it.
TEST_F(FleetDevices, FirstUseSetsTheFleetUp) {
  client.On("status", {FleetResponse{}});
  client.On("init", {FleetResponse{.Initialized = true}});
  client.On("self", {FleetResponse{.Self = "Ada"}});
  const FleetResponse no_servers_yet{.Creds = {kSpare}};
  const FleetResponse placed{.Servers = {{.ID = "id1", .Name = "home", .SSH = "root@home"}},
                             .Members = {{.Name = "Ada", .Slots = {{.Device = "d1", .State = "spare", .Ready = {"id1"}}}}},
                             .Creds = {kSpare}};
  client.On("slots_add", {no_servers_yet, placed});
  client.On("server_add", {FleetResponse{.Servers = placed.Servers, .ServerID = "id1", .Creds = {kSpare}}});
  client.On("device_issue", {FleetResponse{.Device = "d1", .Code = "trelm://enroll-d1"}});
  auto added = runFleetDeviceAdd(ctx, Deps(), {"home"}, {.AdminName = "Ada", .SSH = {{"home", "root@home"}}});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(fleetDeviceAddedJSON(*added), R"({"member":"Ada","device":"d1","code":"trelm://enroll-d1"})");
  EXPECT_THAT(client.Actions(), ElementsAre("status", "init", "self", "slots_add", "server_add", "creds_ready", "issue",
                                            "device_issue", "issue"));
  // Request 1 is "init", which carries the administrator's name from the options.
  EXPECT_EQ(client.requests[1].Admin, "Ada");
  // Request 5 is "creds_ready". It names the credential by member and device alone, without the
  // UUID that kSpare has.
  EXPECT_THAT(client.requests[5].Creds, ElementsAre(FleetCredential{.Member = "Ada", .Device = "d1"}));
  EXPECT_THAT(remotes.dialled, ElementsAre("root@home"));
}

// "bob" is unknown, so member_add comes before slots_add. "mira" matches the existing "Mira" in
// spite of the case, so no second member is created. The server is already in the fleet with an
// ssh target, so neither add needs a login.
TEST_F(FleetDevices, ForANewPersonOrAnExistingOneInOtherCase) {
  const FleetResponse status{.Initialized = true, .Servers = {{.ID = "id1", .Name = "home", .SSH = "root@home"}},
                             .Members = {{.Name = "Mira"}}};
  client.On("status", {status});
  client.On("device_issue", {FleetResponse{.Device = "d2", .Code = "c"}});
  ASSERT_TRUE(runFleetDeviceAdd(ctx, Deps(), {"home"}, {.For = "bob"}));
  EXPECT_THAT(client.Actions(), ElementsAre("status", "member_add", "slots_add", "device_issue", "issue"));
  // Emptied so that the next action list holds only the second add.
  client.requests.clear();
  auto mira = runFleetDeviceAdd(ctx, Deps(), {"home"}, {.For = "mira"});
  ASSERT_TRUE(mira);
  EXPECT_EQ(mira->Member, "mira");  // as typed
  EXPECT_THAT(client.Actions(), ElementsAre("status", "slots_add", "device_issue", "issue"));
}

// Each refusal code from the Guardian has to become advice the person can act on. The options name
// nobody, so the add is for the fleet's own "Ada".
TEST_F(FleetDevices, NoServerOrNoSpare) {
  client.On("status", {FleetResponse{.Initialized = true, .Self = "Ada"}});
  client.On("device_issue", {base::Fail(fakes::FleetRefusal("fleet_no_servers"))});
  EXPECT_EQ(runFleetDeviceAdd(ctx, Deps(), {}, {}).error().message(),
            "there is no server to put devices on yet: add one with trelm server add or trelm server deploy, then "
            "run this again");
  client.On("device_issue", {base::Fail(fakes::FleetRefusal("fleet_no_spare"))});
  EXPECT_EQ(runFleetDeviceAdd(ctx, Deps(), {}, {}).error().message(),
            "no server accepts a new device yet (see the ✗ lines above); fix those servers and run the same "
            "command again");
  // slots_add is sent before device_issue, so this refusal ends the add before the device_issue
  // refusal scripted above can matter.
  client.On("slots_add", {base::Fail(fakes::FleetRefusal("fleet_unknown_action"))});
  EXPECT_EQ(runFleetDeviceAdd(ctx, Deps(), {}, {}).error().message(),
            "the running trelm Guardian cannot set up devices yet; update trelm first: sudo trelm update");
}

// The device is gone from the fleet at once, but each server must still drop its credential. Here
// s1 does and s2 cannot be reached, so the command fails and asks to be run again, although the
// removal itself stands.
TEST_F(FleetDevices, RmWithOneServerUnreachable) {
  client.On("device_rm", {FleetResponse{.Servers = {{.ID = "id1", .Name = "s1", .SSH = "root@s1"},
                                                    {.ID = "id2", .Name = "s2", .SSH = "root@s2"}},
                                        .Creds = {kSpare}}});
  remotes["root@s2"].probe = {"", true};
  auto removed = runFleetDeviceRm(ctx, Deps(), "Ada", "d1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "the device is removed, but its credential may still be on s2; run the same command again once that is "
            "reachable");
  EXPECT_THAT(out.str(), HasSubstr("✓ s1 no longer accepts that device\n✗ s2: could not reach s2 over ssh"));
  EXPECT_THAT(client.Actions(), ElementsAre("device_rm", "device_rm", "issue"));
  // The second device_rm names only s1, the server that was cleaned up; there is no such request
  // for s2.
  EXPECT_EQ(client.requests[1].ServerID, "id1");
}

// The menu's form through the command line: one JSON line, exit status 2, nothing changed.
TEST(FleetDeviceAddJSON, NeedsLoginsAsOneLine) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  guardian.OnJSON("POST /v1/fleet", 200, {R"({"initialized":false})"});
  // Both hooks are globals. They are put back right after the run, before the checks, so that
  // later tests do not call a lambda that refers to this test's socket server.
  const auto saved_client = newFleetClient;
  const auto saved_names = localServerNames;
  newFleetClient = [&] { return guardianFleetClient(guardian.Path()); };
  localServerNames = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"home", "work"};
  };
  std::ostringstream out;
  std::ostringstream err;
  base::LogCapture log;
  const int status = RunApp(AppOf({fleetCommand()}), base::Context::Background(), {"trelm", "fleet", "device", "add", "--json"}, out, err);
  newFleetClient = saved_client;
  localServerNames = saved_names;
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.str(), "{\"code\":\"fleet_server_needs_ssh\",\"servers\":[\"home\",\"work\"]}\n");
  EXPECT_EQ(err.str(), "");
  // A single status request shows that the run stopped before it changed the fleet.
  EXPECT_THAT(guardian.Bodies("POST /v1/fleet"), ElementsAre(R"({"action":"status"})"));

  // "rm" lacks the device and "rename" lacks the new name. Each must exit with 1, not the 2 kept
  // for missing logins, and log the usage of its own subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rm", "Ada"}, {"rename", "Ada", "d1"}}) {
    std::vector<std::string> argv{"trelm", "fleet", "device"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::LogCapture usage_log;
    EXPECT_EQ(RunApp(AppOf({fleetCommand()}), base::Context::Background(), argv, out, err), 1);
    EXPECT_THAT(usage_log.Text(), HasSubstr("usage: trelm fleet device " + args.front()));
  }
}

}  // namespace
}  // namespace trelm::cli
