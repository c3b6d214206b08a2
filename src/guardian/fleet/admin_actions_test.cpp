/*
 * Tests the admin's fleet actions through FleetFixture, which runs an action against a record and
 * a configuration file and gives back the status, the raw body and the parsed JSON. The tests
 * follow a fleet's life: refusals before it exists, init, adding servers, adding members, readying
 * and revoking them, and the enrollment code. Many checks compare the raw body, so a change in a
 * message or in field order shows. Where a state is awkward to reach through actions, the test
 * edits the record and saves it. The last test damages the record and requires that it stays
 * untouched until a forced restore.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "fleet/seal.h"
#include "guardian/fleet/backup.h"
#include "guardian/fleet/fleet_fixture.h"
#include "support/fleet_oracle.h"
#include "trelmlink/enrollment.h"

namespace trelm::guardian {
namespace {

using guardianapi::FleetRequest;

// One refused call and the exact answer expected; what names the case when a check fails.
struct RefusalCase {
  const char* what;
  FleetFixture::Action action;
  FleetRequest request;
  int status;
  std::string body;
};

// The closing line break belongs to the expected body, as raw replies are compared whole.
std::string Code(std::string_view code) { return "{\"code\":\"" + std::string(code) + "\"}\n"; }
std::string Invalid(std::string_view error) {
  return "{\"code\":\"fleet_invalid\",\"error\":\"" + std::string(error) + "\"}\n";
}

// The 400 cases come from actions that would otherwise answer 409 here, which shows that the input
// is checked before the fleet record.
TEST_F(FleetFixture, WithoutAFleetEveryChangeIsRefusedAndInitMakesOne) {
  const RefusalCase cases[] = {
      {"bad admin", fleetInit, {.Admin = "a\tb"}, 400,
       Invalid("the admin name must be 1–64 characters with no control characters")},
      {"server_add ssh first", fleetServerAdd, {.Name = "tokyo", .SSH = "-oProxyCommand=x"}, 400,
       Invalid("--ssh must be user@host or an ssh_config alias (no spaces, not starting with -)")},
      {"server_add", fleetServerAdd, {.Name = "tokyo", .SSH = "root@h"}, 409, Code("fleet_not_initialized")},
      {"member_add name first", fleetMemberAdd, {.Name = "\x01"}, 400,
       Invalid("the member name must be 1–64 characters with no control characters")},
      {"member_add", fleetMemberAdd, {.Name = "Ana"}, 409, Code("fleet_not_initialized")},
      {"member_ready", fleetMemberReady, {.Name = "Ana"}, 409, Code("fleet_not_initialized")},
      {"member_rm", fleetMemberRm, {.Name = "Ana"}, 409, Code("fleet_not_initialized")},
      {"self", fleetSelf, {.Name = "Ana"}, 409, Code("fleet_not_initialized")},
      {"slots_add", fleetSlotsAdd, {.Name = "Ana"}, 409, Code("fleet_not_initialized")},
      {"device_issue", fleetDeviceIssue, {.Name = "Ana"}, 409, Code("fleet_not_initialized")},
  };
  for (const RefusalCase& c : cases) {
    auto reply = Run(c.action, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.raw, c.body) << c.what;
  }
  // A refused action must not leave a record behind, or the init below would find a fleet already
  // there.
  EXPECT_FALSE(std::filesystem::exists(admin_path_));

  // The blanks around the name are cut off before it is stored.
  auto init = Run(fleetInit, {.Action = "init", .Admin = "  Ops  "});
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.body["initialized"], true);
  EXPECT_EQ(init.body["admin"], "Ops");
  // The key in the reply must be the one derived from the saved record, not merely some key.
  EXPECT_EQ(init.body["public_key"], base::kBase64Std.Encode(adminPublicKey(State())));
  EXPECT_FALSE(init.body.contains("version"));
  // The second init is refused even with the same admin name, so the fleet's keys stay as they
  // are.
  EXPECT_EQ(Run(fleetInit, {.Admin = "Ops"}).raw, Code("fleet_already_initialized"));
}

// Covers the two refusals that depend on the configuration, a name that is not listed and a server
// of another kind, and then the rule that adding a server again updates its record.
TEST_F(FleetFixture, ServerAddRefusesWhatCannotBeAFleetServerAndKeepsOneIdPerServer) {
  ASSERT_EQ(Run(fleetInit, {.Admin = "Ops"}).status, 200);
  const RefusalCase cases[] = {
      {"unknown", fleetServerAdd, {.Name = "kyoto", .SSH = "root@h"}, 400,
       Invalid("there is no server by that name in your server list (trelm server list shows them; add it first "
               "with trelm server add or trelm server deploy)")},
      {"hysteria2", fleetServerAdd, {.Name = "hy", .SSH = "root@h"}, 400,
       Invalid("only a VLESS-REALITY server (the kind trelm server up installs) can be part of a fleet")},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(Run(c.action, c.request).raw, c.body) << c.what;

  // Blanks and case are ignored in the search, and the record takes the name as the configuration
  // spells it.
  auto first = Run(fleetServerAdd, {.Name = " TOKYO ", .SSH = "root@tokyo"});
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string id = first.body["server_id"];
  EXPECT_EQ(State().servers.front().name, "tokyo");
  // Set by markFleetIssueOwed after the save.
  EXPECT_TRUE(PushState().dirty);

  // Renamed in the configuration since: found again by its deployment key.
  std::string renamed = FleetConfig();
  // "name: tokyo" is 11 characters long, and the new text has the same length, so only the name
  // changes.
  renamed.replace(renamed.find("name: tokyo"), 11, "name: tokio");
  WriteConfig(renamed);
  // The recorded name "tokyo" is no longer configured, so the match must come from the key; the
  // ssh target and name are then renewed under the old id.
  auto again = Run(fleetServerAdd, {.Name = "tokio", .SSH = "admin@tokyo"});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["server_id"], id);
  ASSERT_EQ(State().servers.size(), 1u);
  EXPECT_EQ(State().servers.front().ssh, "admin@tokyo");
  EXPECT_EQ(State().servers.front().name, "tokio");
}

// The links differ in host but share the public key, short id and server name. When osaka is
// added, tokyo's record already exists with the same key; matching against the whole list gives
// that record to tokyo, so osaka gets one of its own.
TEST_F(FleetFixture, TwoConfiguredServersSharingADeploymentKeyStayTwoFleetServers) {
  const std::string shared = "?security=reality&pbk=SameKey&sid=6ba8&sni=www.example.com";
  WriteConfig("servers:\n    - name: tokyo\n      link: vless://" + kAdminUser + "@tokyo.example:443" + shared +
              "\n    - name: osaka\n      link: vless://" + kAdminUser + "@osaka.example:443" + shared +
              "\ncurrent: osaka\n");
  auto [tokyo, osaka] = InitWithServers();
  EXPECT_NE(tokyo, osaka);
  const adminState state = State();
  ASSERT_EQ(state.servers.size(), 2u);
  EXPECT_EQ(state.servers[0].name, "tokyo");
  EXPECT_EQ(state.servers[1].name, "osaka");
}

// Five members cover the cases of ServerCredentials, and the expected list also fixes the order:
// members as recorded, with the shared credential before the slots.
TEST_F(FleetFixture, ServerAddHandsBackEveryCredentialANewServerMustHold) {
  auto [tokyo, osaka] = InitWithServers();
  adminState state = State();
  auto member = [&](std::string name) {
    adminMember m = newAdminMember(name);
    return m;
  };
  adminMember fresh = member("Fresh");  // no slots, ready nowhere: its shared credential goes
  adminMember slotted = member("Slotted");  // slots, ready nowhere: only its slots go
  // Of the three slots s1 and s3 are expected back; s2 is left out because it is "removed".
  slotted.slots = {{.id = "s1", .cred = {.uuid = "u-s1"}, .state = "spare"},
                   {.id = "s2", .cred = {.uuid = "u-s2"}, .state = "removed"},
                   {.id = "s3", .cred = {.uuid = "u-s3"}, .state = "issued"}};
  // Ready on a server and holding a slot: both the shared credential and s4 are expected.
  adminMember ready = member("Ready");
  ready.ready = {tokyo};
  ready.slots = {{.id = "s4", .cred = {.uuid = "u-s4"}, .state = "spare"}};
  // Ready on tokyo, which would normally bring the shared credential along, but it is retired and
  // there are no slots, so this member adds nothing.
  adminMember retired = member("Retired");
  retired.ready = {tokyo};
  retired.shared_retired = true;
  // Has a shared credential and no slots, like Fresh; the revocation alone keeps it out.
  adminMember revoked = member("Revoked");
  revoked.revoked = true;
  state.members = {fresh, slotted, ready, retired, revoked};
  Save(state);

  // osaka is in the fleet already, so this repeats the add: the id stays and the full list of
  // credentials is returned again.
  auto reply = Run(fleetServerAdd, {.Name = "osaka", .SSH = "osaka"});
  ASSERT_EQ(reply.status, 200);
  const auto creds = guardianapi::ParseFleetResponse(reply.raw).value().Creds;
  std::vector<std::string> seen;
  // Slot credentials are shown by their device id, shared ones, which have none, by their uuid.
  for (const auto& c : creds) seen.push_back(c.Member + "/" + (c.Device.empty() ? c.UUID : c.Device));
  EXPECT_EQ(seen, (std::vector<std::string>{"Fresh/" + fresh.cred.uuid, "Slotted/s1", "Slotted/s3",
                                            "Ready/" + ready.cred.uuid, "Ready/s4"}));
  EXPECT_EQ(reply.body["server_id"], osaka);
}

// Follows one member from the first add to the cleared ready list. The spelling of the name
// changes between calls, so each step also relies on names being matched without regard to case.
TEST_F(FleetFixture, MembersAreAddedOnceReadiedAndRevokedWithTheirCodes) {
  auto [tokyo, osaka] = InitWithServers();
  auto added = Run(fleetMemberAdd, {.Name = "Zoë"});
  ASSERT_EQ(added.status, 200);
  // Ready nowhere yet, so there is no server a code could lead to.
  EXPECT_FALSE(added.body.contains("code"));
  ASSERT_EQ(added.body["creds"].size(), 1u);
  const std::string uuid = added.body["creds"][0]["uuid"];
  // The capital Ë must match as well, so folding ASCII letters alone would not be enough here.
  auto again = Run(fleetMemberAdd, {.Name = "ZOË"});
  EXPECT_EQ(again.body["creds"][0]["uuid"], uuid);
  EXPECT_EQ(State().members.size(), 1u);

  // Covers an unknown member or server, and a server struck off before the member is revoked.
  const RefusalCase cases[] = {
      {"ready unknown", fleetMemberReady, {.Name = "Ana", .ServerID = tokyo}, 409, Code("fleet_member_unknown")},
      {"ready server", fleetMemberReady, {.Name = "zoë", .ServerID = "ffffffffffffffff"}, 409,
       Code("fleet_server_unknown")},
      {"rm unknown", fleetMemberRm, {.Name = "Ana"}, 409, Code("fleet_member_unknown")},
      {"rm server first", fleetMemberRm, {.Name = "Zoë", .ServerID = tokyo}, 409, Code("fleet_member_not_revoked")},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(Run(c.action, c.request).raw, c.body) << c.what;

  ASSERT_EQ(Run(fleetMemberReady, {.Name = "zoë", .ServerID = tokyo}).status, 200);
  // The inode tells whether the file was replaced: saving by renaming a new file into place would
  // give another number, and a repeat that changes nothing must not save.
  struct stat before {};
  ::stat(admin_path_.c_str(), &before);
  ASSERT_EQ(Run(fleetMemberReady, {.Name = "zoë", .ServerID = tokyo}).status, 200);
  struct stat after {};
  ::stat(admin_path_.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the second ready wrote the file again";
  EXPECT_EQ(State().members[0].ready, std::vector<std::string>{tokyo});

  // The same call that gave no code before gives one now that the member is ready on tokyo.
  auto with_code = Run(fleetMemberAdd, {.Name = "Zoë"});
  ASSERT_EQ(with_code.status, 200);
  ASSERT_TRUE(with_code.body.contains("code"));

  auto revoked = Run(fleetMemberRm, {.Name = "zoë"});
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body["creds"][0]["uuid"], uuid);
  // Once revoked, the name can neither be added again nor be made ready.
  EXPECT_EQ(Run(fleetMemberAdd, {.Name = "Zoë"}).raw, Code("fleet_member_revoked"));
  EXPECT_EQ(Run(fleetMemberReady, {.Name = "Zoë", .ServerID = tokyo}).raw, Code("fleet_member_revoked"));
  // Revoking again still returns the shared credential, so the clean-up on the servers can be
  // repeated.
  EXPECT_EQ(Run(fleetMemberRm, {.Name = "Zoë"}).body["creds"].size(), 1u);
  ASSERT_EQ(Run(fleetMemberRm, {.Name = "Zoë", .ServerID = tokyo}).status, 200);
  // An id that no server has is accepted and leaves the list as it was.
  ASSERT_EQ(Run(fleetMemberRm, {.Name = "Zoë", .ServerID = "not-a-server"}).status, 200);
  EXPECT_TRUE(State().members[0].ready.empty());

  adminState state = State();
  state.members.push_back(newAdminMember("Retired"));
  // Set straight in the record, to reach the retired state without the steps that lead there.
  state.members.back().shared_retired = true;
  Save(state);
  EXPECT_EQ(Run(fleetMemberAdd, {.Name = "retired"}).raw, Code("fleet_shared_retired"));
  EXPECT_EQ(Run(fleetMemberReady, {.Name = "retired", .ServerID = tokyo}).raw, Code("fleet_shared_retired"));
}

// Takes the code apart with the oracle's commands and compares the contents with the saved record,
// so it checks what a reader of the code gets and not just that there is one.
TEST_F(FleetFixture, TheEnrollmentCodeCarriesTheMembersServersAndNoSharedRules) {
  auto [tokyo, osaka] = InitWithServers();
  ASSERT_EQ(Run(fleetMemberAdd, {.Name = "Ana"}).status, 200);
  ASSERT_EQ(Run(fleetMemberReady, {.Name = "Ana", .ServerID = tokyo}).status, 200);
  const std::string code = Run(fleetMemberAdd, {.Name = "Ana"}).body["code"];
  const adminState state = State();
  const adminMember& ana = state.members[0];

  testsupport::FleetOracle oracle;
  auto decoded = oracle.Run({"decode-enrollment", code});
  ASSERT_TRUE(decoded.ok) << decoded.out;
  const auto enrollment = nlohmann::json::parse(decoded.out);
  EXPECT_EQ(enrollment["fleet_id"], state.fleet_id);
  EXPECT_EQ(enrollment["member"], "Ana");
  EXPECT_EQ(enrollment["cred"]["uuid"], ana.cred.uuid);
  // The manifest travels inside the enrollment as base64, and opening it takes the admin's public
  // key and the member's own key.
  const std::string manifest_blob = base::kBase64Std.Decode(enrollment["manifest"].get<std::string>()).value();
  auto opened = oracle.Run({"open-manifest", base::HexEncode(adminPublicKey(state)), base::HexEncode(ana.key),
                            oracle.File("m", manifest_blob)});
  ASSERT_TRUE(opened.ok) << opened.out;
  const auto manifest = nlohmann::json::parse(opened.out);
  EXPECT_EQ(manifest["version"], 0);
  // Two servers are in the fleet, but Ana is ready on tokyo alone, so osaka must not appear.
  ASSERT_EQ(manifest["servers"].size(), 1u);
  EXPECT_EQ(manifest["servers"][0]["id"], tokyo);
  // The link must not carry the admin's own user id to the member.
  EXPECT_EQ(manifest["servers"][0]["link"].get<std::string>().find(kAdminUser), std::string::npos);
  // No rules are shared at this point, but the section is still there with empty lists.
  EXPECT_EQ(manifest["rules"], nlohmann::json::parse(R"({"global":false,"direct":[],"proxy":[]})"));

  // A member ready only on a server gone from the configuration gets no code.
  WriteConfig("servers:\n    - name: hy\n      link: hysteria2://pw@hy.example:8443/\ncurrent: hy\n");
  // The record still says Ana is ready on tokyo, but the new configuration lacks that server. The
  // call succeeds all the same and leaves the code out.
  auto without = Run(fleetMemberAdd, {.Name = "Ana"});
  EXPECT_EQ(without.status, 200);
  EXPECT_FALSE(without.body.contains("code"));
}

// Each action must report the damage and keep its hands off the file, because a rewrite would
// destroy whatever could still be recovered from it.
TEST_F(FleetFixture, ADamagedRecordFailsEveryActionAndStaysAsItWasUntilAForcedRestore) {
  const adminState backed_up = newAdminState("Ops");
  const std::string blob = sealAdminBackup("long enough", backed_up).value();
  // The restore gets a function that takes the admin lock, not a lock already held.
  auto lock = [] { return std::unique_lock(fleetAdminMu()); };
  // The first text breaks off inside a string and is not JSON; the second is complete JSON and
  // must still be refused for its contents.
  for (const std::string& damaged : {std::string("{\"fleet_id\":\"ab"),
                                    R"({"fleet_id":"ab","sign_priv":")" + base::kBase64Std.Encode(std::string(32, 'k')) +
                                        "\"}"}) {
    WriteRecordFile(damaged);
    // The requests for init, server_add and member_add carry input that passes their checks, so
    // the 500 comes from loading the record and not from an earlier refusal.
    const std::pair<FleetFixture::Action, FleetRequest> calls[] = {
        {fleetInit, {.Admin = "Ops"}},
        {fleetServerAdd, {.Name = "tokyo", .SSH = "root@h"}},
        {fleetMemberAdd, {.Name = "Ana"}},
        {fleetMemberReady, {.Name = "Ana"}},
        {fleetMemberRm, {.Name = "Ana"}},
        {fleetBackup, {.Passphrase = "long enough"}},
        {fleetSelf, {.Name = "Ana"}},
        {fleetSlotsAdd, {.Name = "Ana"}},
        {fleetSlotReady, {.Name = "Ana"}},
        {fleetDeviceIssue, {.Name = "Ana"}},
        {fleetDeviceRm, {.Name = "Ana"}},
        {fleetDeviceRename, {.Name = "Ana"}},
    };
    base::LogCapture log;
    for (const auto& [action, request] : calls) {
      auto reply = Run(action, request);
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.raw, Code("fleet_failed"));
    }
    // Compared byte for byte after all the calls, so even a rewrite with the same meaning would be
    // noticed.
    EXPECT_EQ(base::ReadFile(admin_path_).value(), damaged);
    ASSERT_FALSE(log.Messages().empty());
    // Init is the first call in the list, so its failure is the first message.
    EXPECT_TRUE(log.Messages().front().starts_with("guardian_fleet_failed action=init err=admin.json is "))
        << log.Messages().front();

    // With Force the restore replaces the damaged record, and the saved state must equal the one
    // backed up. The next round damages the file again before it starts.
    auto forced = fleetRestore(Env(), {.Blob = blob, .Passphrase = "long enough", .Force = true}, lock);
    EXPECT_EQ(forced.status, 200) << forced.body;
    EXPECT_EQ(State(), backed_up);
  }
}

}  // namespace
}  // namespace trelm::guardian
