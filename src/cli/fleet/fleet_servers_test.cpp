/*
 * Runs the server and member commands from start to end against a scripted Guardian and scripted
 * ssh remotes. The fake client gives the replies set with On and keeps every request, while the
 * fake remotes keep which targets were dialled and what ran there. Tests can thus check the order
 * of the steps, above all that a server is changed before the Guardian records it, and that a
 * second run contacts only what is left. The last part turns a printed QR code back into an image
 * and decodes it with zbarimg.
 */
#include "cli/fleet/fleet_servers.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/fleet/fake_fleet.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetCredential;
using guardianapi::FleetResponse;
using guardianapi::FleetServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Has no Device, so it is recorded with member_ready; credentials with a device go through
// slot_ready.
const FleetCredential kAlice{.Member = "alice", .UUID = "11111111-1111-4111-8111-111111111111", .HY2Password = "pw"};

std::vector<FleetServer> ThreeServers() {
  return {{.ID = "id1", .Name = "s1", .SSH = "root@s1"},
          {.ID = "id2", .Name = "s2", .SSH = "root@s2"},
          {.ID = "id3", .Name = "s3", .SSH = "root@s3"}};
}

// A single dark module, enough for flows that do not look at the drawing. The decoding test uses
// the real encoder.
base::Result<serverhost::qrCode> TinyQR(std::string_view) {
  return serverhost::qrCode{.size = 1, .dark = [](int, int) { return true; }};
}

class FleetFlows : public testing::Test {
 protected:
  // The result points into the fixture, so a test can change replies, remotes or output between
  // two commands and the next one sees it.
  fleetAdminDeps Deps() { return {.client = &client, .dial = remotes.Dial(), .out = &out, .qr = TinyQR}; }
  // Makes the probe fail, which the commands report as "exit status 255". Assigning a new probe
  // later brings the target back.
  void Unreachable(const std::string& target) {
    remotes[target].probe = {"", true};
  }
  // Counts the runs that were given input. Credentials travel as input and the probe has none, so
  // 0 means that no credential was sent.
  std::size_t CredentialRuns(const std::string& target) {
    std::size_t runs = 0;
    for (const auto& run : remotes[target].runs) runs += run.input.empty() ? 0 : 1;
    return runs;
  }

  fakes::FakeFleetClient client;
  fakes::FakeRemotes remotes;
  std::ostringstream out;
  const base::Context ctx = base::Context::Background();
};

TEST_F(FleetFlows, MemberAddWithOneServerDownShowsTheCodeAndRerunContactsOnlyThatOne) {
  // The first reply has no code, as nothing has been recorded yet; the second answers the repeated
  // member_add and carries it.
  FleetResponse first{.Servers = ThreeServers(), .Members = {{.Name = "alice"}}, .Creds = {kAlice}};
  FleetResponse with_code = first;
  with_code.Code = "trelm://enroll-code";
  client.On("member_add", {first, with_code});
  // One push of three reports a failure, which gives the "2 of 3 servers" line.
  client.On("issue", {FleetResponse{.Pushes = {{.ServerID = "id1"}, {.ServerID = "id2"}, {.ServerID = "id3", .Code = "unreachable"}}}});
  Unreachable("root@s3");

  ASSERT_TRUE(runFleetMemberAdd(ctx, Deps(), "alice", {.Format = "link"}));
  // The failure at s3 neither stops the command nor hides the code, and the note about it comes
  // last.
  EXPECT_EQ(out.str(),
            "✓ s1 now accepts alice\n"
            "✓ s2 now accepts alice\n"
            "✗ s3: could not reach s3 over ssh: exit status 255\n"
            "• pushed the new lists to 2 of 3 servers; trelm retries the rest every 10 minutes (trelm fleet status)\n"
            "trelm://enroll-code\n"
            "⚠ The above is alice's enrollment code: it carries their key and credential in clear text, and it is "
            "now in your scrollback; think about everywhere it passes through before sending it, or leave off "
            "--format link to get a QR code instead\n"
            "1 server(s) above do not accept alice yet; run the same command again once they are fixed (the code "
            "stays the same)\n");
  // Two member_ready requests for three servers: s3 was never changed, so it is not recorded. The
  // second member_add comes after issue.
  EXPECT_THAT(client.Actions(), ElementsAre("member_add", "member_ready", "member_ready", "issue", "member_add"));
  EXPECT_EQ(client.requests[1].ServerID, "id1");
  EXPECT_EQ(client.requests[2].ServerID, "id2");

  // The Guardian now records s1 and s2 as holding the credential; s3 is back.
  FleetResponse recorded = with_code;
  // Spelled "Alice" while the command says "alice": the member must be found without regard to
  // case, or s1 and s2 would be contacted again.
  recorded.Members = {{.Name = "Alice", .Ready = {"id1", "id2"}}};
  // This one reply answers both member_add requests of the second run.
  client.On("member_add", {recorded});
  remotes["root@s3"].probe = {"0\ntrelm-fleet-sudo=ok\nmissing or invalid uuid\n"};
  remotes.dialled.clear();
  out.str("");
  ASSERT_TRUE(runFleetMemberAdd(ctx, Deps(), "alice", {.Format = "link"}));
  // s1 and s2 are skipped before any connection is opened, not merely left unchanged.
  EXPECT_THAT(remotes.dialled, ElementsAre("root@s3"));
  EXPECT_THAT(out.str(), HasSubstr("✓ s1 already has alice's credential\n✓ s2 already has alice's credential\n✓ s3 now accepts alice\n"));
  EXPECT_THAT(out.str(), testing::Not(HasSubstr("do not accept")));
}

TEST_F(FleetFlows, MemberAddRefusals) {
  // This reply would let the command go on, so the empty request list below shows that the format
  // is checked before the Guardian is asked.
  client.On("member_add", {FleetResponse{.Servers = ThreeServers(), .Creds = {kAlice}}});
  EXPECT_EQ(runFleetMemberAdd(ctx, Deps(), "alice", {.Format = "qr"}).error().message(),
            "--format only accepts link (the code as text); leave it off for a QR code");
  EXPECT_TRUE(client.requests.empty());

  // The credential is there but the server list is empty, so the member exists and only the next
  // step is missing.
  client.On("member_add", {FleetResponse{.Creds = {kAlice}}});
  EXPECT_EQ(runFleetMemberAdd(ctx, Deps(), "alice", {}).error().message(),
            "alice is recorded, but the fleet has no servers yet: trelm fleet server add <name> --ssh "
            "<user@host>, then run this again");

  // With every server unreachable nothing is recorded, and the second reply still has no code. The
  // command must fail and not draw a QR code.
  client.On("member_add", {FleetResponse{.Servers = ThreeServers(), .Creds = {kAlice}}});
  for (const char* target : {"root@s1", "root@s2", "root@s3"}) Unreachable(target);
  out.str("");
  EXPECT_EQ(runFleetMemberAdd(ctx, Deps(), "alice", {}).error().message(),
            "alice's credential is not on any server yet, so there is no code to scan; fix the servers "
            "above and run the same command again");
  EXPECT_THAT(out.str(), testing::Not(HasSubstr("Scan this")));

  client.On("member_add", {base::Fail(fakes::FleetRefusal("fleet_member_revoked"))});
  EXPECT_THAT(runFleetMemberAdd(ctx, Deps(), "bob", {}).error().message(), HasSubstr("that member is revoked"));
}

TEST_F(FleetFlows, MemberRmWhereAServerNeverHeldTheCredential) {
  // Three kinds of server: s1 holds the member's own credential, s2 only that of device d1, and s3
  // has no record at all.
  FleetResponse revoked{.Servers = ThreeServers(),
                        .Members = {{.Name = "alice", .Ready = {"id1"}, .Revoked = true,
                                     .Slots = {{.Device = "d1", .Ready = {"id2"}}}}},
                        .Creds = {kAlice, FleetCredential{.Member = "alice", .Device = "d1", .UUID = "22222222-2222-4222-8222-222222222222"}}};
  client.On("member_rm", {revoked});
  Unreachable("root@s3");
  // Succeeds although s3 cannot be reached, because nothing was ever recorded there.
  ASSERT_TRUE(runFleetMemberRm(ctx, Deps(), "alice"));
  EXPECT_THAT(out.str(), HasSubstr("✗ s3: could not reach s3 over ssh: exit status 255\n  (trelm never recorded alice's credential there)\n"));
  EXPECT_THAT(out.str(), HasSubstr("✓ alice is revoked: every device of theirs is cut off\n"));
  EXPECT_EQ(CredentialRuns("root@s1"), 1u);  // both credentials in one batch

  // A server that does hold it and cannot be reached leaves the command failing.
  out.str("");
  // s2 is known only through the device slot, so this fails unless slot records count as holding.
  Unreachable("root@s2");
  auto left = runFleetMemberRm(ctx, Deps(), "alice");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(),
            "alice is revoked, but their credential is still on s2; run trelm fleet member rm alice again once "
            "that is reachable (trelm fleet status will remind you)");
  EXPECT_THAT(out.str(), HasSubstr("✗ s2: could not reach s2 over ssh: exit status 255\n  alice's credential is still on it; trelm fleet status will remind you\n"));

  // An unknown name contacts no server.
  client.On("member_rm", {base::Fail(fakes::FleetRefusal("fleet_member_unknown"))});
  remotes.dialled.clear();
  EXPECT_EQ(runFleetMemberRm(ctx, Deps(), "zed").error().message(),
            "the fleet has no member by that name (trelm fleet status lists them)");
  EXPECT_TRUE(remotes.dialled.empty());
}

TEST_F(FleetFlows, ServerAddPutsEveryCredentialThenRecordsEach) {
  const FleetCredential device{.Member = "bob", .Device = "d7", .UUID = "33333333-3333-4333-8333-333333333333"};
  client.On("server_add", {FleetResponse{.Servers = {{.ID = "id2", .Name = "s2", .SSH = "nopass@s2"}},
                                         .ServerID = "id2",
                                         .Creds = {kAlice, device}}});
  // A login that is not root but whose sudo works without a password: the command then runs under
  // "sudo -n", which fails instead of asking.
  remotes["nopass@s2"].probe = {"1001\ntrelm-fleet-sudo=ok\nmissing or invalid uuid\n"};
  ASSERT_TRUE(runFleetServerAdd(ctx, Deps(), "s2", "nopass@s2"));
  EXPECT_THAT(out.str(), HasSubstr("✓ s2 is part of the fleet\n✓ s2 now accepts everyone's devices\n"));
  // The first run is the probe and the second takes the credentials. They go in through --stdin,
  // so they do not appear in the command line.
  ASSERT_EQ(remotes["nopass@s2"].runs.size(), 2u);
  EXPECT_EQ(remotes["nopass@s2"].runs[1].script, "sudo -n /usr/local/bin/trelm server fleet-member add --stdin");
  EXPECT_THAT(client.Actions(), ElementsAre("server_add", "creds_ready", "issue"));
  EXPECT_EQ(client.requests[1].ServerID, "id2");
  // The request names member and device alone. A UUID or password left in it would make the
  // comparison fail.
  EXPECT_THAT(client.requests[1].Creds,
              ElementsAre(FleetCredential{.Member = "alice"}, FleetCredential{.Member = "bob", .Device = "d7"}));

  // A login whose sudo asks for a password gets no credential at all.
  client.requests.clear();
  remotes["nopass@s2"].runs.clear();
  // Only the sudo answer differs from the first probe, so the refusal rests on that line.
  remotes["nopass@s2"].probe = {"1001\ntrelm-fleet-sudo=no\nmissing or invalid uuid\n"};
  auto refused = runFleetServerAdd(ctx, Deps(), "s2", "nopass@s2");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("sudo there asks for a password"));
  EXPECT_THAT(refused.error().message(), HasSubstr("\nno member was put on it yet; run the same command again once it is fixed"));
  EXPECT_EQ(CredentialRuns("nopass@s2"), 0u);
  // Neither creds_ready nor issue follows: the command ends at the failed connection.
  EXPECT_THAT(client.Actions(), ElementsAre("server_add"));
}

TEST_F(FleetFlows, ServerAddRecordsAThousandCredentialsARequest) {
  FleetResponse added{.Servers = {{.ID = "id1", .Name = "s1", .SSH = "root@s1"}}, .ServerID = "id1"};
  std::vector<FleetCredential> without_secrets;
  // i / 5 gives 500 members with five devices each, and each device number occurs once, so a lost,
  // repeated or reordered credential would show.
  for (int i = 0; i < 2500; ++i) {
    const FleetCredential cred{.Member = fmt::format("m{}", i / 5), .Device = fmt::format("d{}", i)};
    without_secrets.push_back(cred);
    // Carries secrets, unlike the expected list, so the comparison at the end also shows that they
    // were stripped.
    added.Creds.push_back({.Member = cred.Member, .Device = cred.Device, .UUID = "u", .HY2Password = "pw"});
  }
  client.On("server_add", {added});
  ASSERT_TRUE(runFleetServerAdd(ctx, Deps(), "s1", "root@s1"));
  EXPECT_THAT(client.Actions(), ElementsAre("server_add", "creds_ready", "creds_ready", "creds_ready", "issue"));
  std::vector<FleetCredential> recorded;
  // Only the creds_ready requests carry Creds, so joining all requests gives just the recorded
  // ones in the order sent.
  for (const auto& request : client.requests) recorded.insert(recorded.end(), request.Creds.begin(), request.Creds.end());
  // Request 0 is server_add, so 3 is the last part: 2500 - 2 * 1000 = 500.
  EXPECT_EQ(client.requests[3].Creds.size(), 500u);
  EXPECT_TRUE(recorded == without_secrets) << "each credential once, in order, by member and device alone";
}

// A part the Guardian refuses, or a Guardian without the batch, is recorded one by one.
TEST_F(FleetFlows, ServerAddWhereTheGuardianRefusesTheBatch) {
  const FleetCredential device{.Member = "bob", .Device = "d7", .UUID = "33333333-3333-4333-8333-333333333333"};
  client.On("server_add", {FleetResponse{.Servers = {{.ID = "id1", .Name = "s1", .SSH = "root@s1"}},
                                         .ServerID = "id1",
                                         .Creds = {kAlice, device}}});
  // Refuses the batch action itself; the single actions have no scripted reply and succeed.
  client.On("creds_ready", {base::Fail(fakes::FleetRefusal("fleet_unknown_action", "", 400))});
  ASSERT_TRUE(runFleetServerAdd(ctx, Deps(), "s1", "root@s1"));
  // The refused batch is followed by one request per credential: member_ready for alice,
  // slot_ready for bob's device d7. As both succeed, the command does too.
  EXPECT_THAT(client.Actions(), ElementsAre("server_add", "creds_ready", "member_ready", "slot_ready", "issue"));
  EXPECT_EQ(client.requests[3].Device, "d7");
  EXPECT_EQ(client.requests[3].Name, "bob");
  EXPECT_THAT(out.str(), HasSubstr("✓ s1 now accepts everyone's devices\n"));

  client.requests.clear();
  out.str("");
  client.On("creds_ready", {base::Fail(fakes::FleetRefusal("fleet_member_unknown"))});
  // Now alice's own record is refused as well, while slot_ready for bob still succeeds, so exactly
  // one failure is counted and only alice is named.
  client.On("member_ready", {base::Fail(fakes::FleetRefusal("fleet_member_unknown"))});
  auto failed = runFleetServerAdd(ctx, Deps(), "s1", "root@s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "1 member(s) are not on s1 yet; run the same command again");
  EXPECT_THAT(out.str(), HasSubstr("✗ alice on s1: the fleet has no member by that name"));
  EXPECT_THAT(out.str(), testing::Not(HasSubstr("✗ bob")));
  EXPECT_THAT(out.str(), testing::Not(HasSubstr("now accepts everyone's")));
}

TEST_F(FleetFlows, RepairEveryServerAndNameWhatIsLeft) {
  // s2 has no ssh target, so it can only be noted, while s1 can be repaired.
  FleetResponse status{.Initialized = true,
                       .Servers = {{.ID = "id1", .Name = "s1", .SSH = "root@s1"}, {.ID = "id2", .Name = "s2"}}};
  client.On("status", {status});
  client.On("server_add", {FleetResponse{.Servers = status.Servers, .ServerID = "id1", .Creds = {kAlice}}});
  auto repaired = runFleetServerRepair(ctx, Deps());
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message(),
            "not repaired: s2: trelm does not know how to log in to it (trelm fleet server add s2 --ssh <user@host>)");
  // The command fails over s2, yet s1 was contacted all the same and s2 was never dialled.
  EXPECT_THAT(remotes.dialled, ElementsAre("root@s1"));

  // A default reply is not initialized and lists no servers.
  client.On("status", {FleetResponse{}});
  EXPECT_EQ(runFleetServerRepair(ctx, Deps()).error().message(), "this machine has no fleet servers to repair");
}

// The half-block drawing back to modules, as a greyscale image zbarimg reads.
std::string PgmOf(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(drawing);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), ++i;
        continue;
      }
      // The block glyphs take three bytes each in UTF-8 and a space takes one, so the index moves
      // by bytes and not by characters.
      const std::string glyph = line.substr(i, 3);
      upper.push_back(glyph == "\u2588" || glyph == "\u2580");
      lower.push_back(glyph == "\u2588" || glyph == "\u2584");
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  // Each module becomes 6 by 6 pixels, since a single pixel per module is hard for a reader to
  // pick up. A drawing 29 modules wide gives 29 * 6 = 174 pixels.
  constexpr int kScale = 6;
  const std::size_t width = rows.front().size() * kScale;
  // The header of a binary PGM: the type P5, width and height, and 255 as the brightest value. One
  // byte per pixel follows, 0 for black and 255 for white.
  std::string pgm = fmt::format("P5\n{} {}\n255\n", width, rows.size() * kScale);
  for (const auto& row : rows) {
    for (int repeat = 0; repeat < kScale; ++repeat) {
      for (bool dark : row) pgm.append(kScale, dark ? '\0' : '\xff');
    }
  }
  return pgm;
}

TEST_F(FleetFlows, QRCodeDecodesBackAndTheInvertHint) {
  auto zbar = base::LookPath("zbarimg");
  if (!zbar) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  // No dialler is set, because renderFleetCode uses only the output stream and the encoder.
  const fleetAdminDeps deps{.client = &client, .out = &out, .qr = serverhost::qrEncode};
  const std::string code = "trelm://enroll/QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";
  ASSERT_TRUE(renderFleetCode(deps, "alice", code, {}));
  const std::string shown = out.str();
  const std::string head = "\nScan this with trelm on alice's device to join the fleet:\n";
  const std::string tail =
      "If it will not scan, your terminal is probably on a dark theme — add --qr-invert and try again.\n"
      "Every device of alice's uses this same code.\n";
  // Checked before cutting, because the drawing is whatever lies between these two texts; if
  // either differed, the lengths used below would be wrong.
  ASSERT_TRUE(shown.starts_with(head) && shown.ends_with(tail)) << shown;
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("qr.pgm"), PgmOf(shown.substr(head.size(), shown.size() - head.size() - tail.size()))));
  // With --raw the output is the decoded text without a type prefix, and -q keeps status messages
  // out. Only the line end is left to trim.
  auto decoded = base::RunProcess(base::Context::Background(),
                                  {.path = *zbar, .args = {"--raw", "-q", dir.Join("qr.pgm")}});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(base::TrimSpace(decoded->output), code);

  out.str("");
  // Someone who already inverted the code must not be told to try --qr-invert.
  ASSERT_TRUE(renderFleetCode(deps, "alice", code, {.Invert = true}));
  EXPECT_THAT(out.str(), testing::Not(HasSubstr("dark theme")));
}

}  // namespace
}  // namespace trelm::cli
