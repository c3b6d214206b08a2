/*
 * Pins the exact wording and limits that the fleet commands rely on, mostly through tables of
 * cases. Refusals travel from a fake Guardian on a real socket through guardianFleetClient and
 * fleetCall, so JSON decoding and wording are checked together. The push report uses a scripted
 * client instead, and the passphrase reader is fed string streams, so no terminal is needed. The
 * sentences are written out again here rather than taken from the table, so a change of wording
 * must be made in both places.
 */
#include "cli/fleet/fleet_calls.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/fleet/fake_fleet.h"
#include "cli/testing/fake_socket_server.h"

namespace trelm::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The cases cover both spellings of a valued flag, "--format link" and "--format=link". When the
// flag is given twice the last value stands, so "qr" followed by "link" yields "link".
TEST(FleetNameArg, NameAndTrailingFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string format;  // the trailing value, empty when absent
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"alice"}, "alice", "", ""},
      {{" alice ", "--format", "link"}, "alice", "link", ""},
      {{"alice", "--format=link", "--qr-invert"}, "alice", "link", ""},
      {{"alice", "--format", "qr", "--format", "link"}, "alice", "link", ""},
      {{"   "}, "", "", "usage: trelm fleet member add <name>"},
      {{}, "", "", "usage: trelm fleet member add <name>"},
      {{"alice", "bob"}, "", "", "usage: trelm fleet member add <name>"},
      {{"alice", "--Force"}, "", "", "unknown flag --Force"},
      {{"alice", "--format"}, "", "", "--format needs a value"},
  };
  for (const Case& c : cases) {
    // "format" is declared as taking a value and "qr-invert" as a switch. That is why "--format"
    // at the end is an error while "--qr-invert" may stand alone, and why "--Force", declared as
    // neither, is unknown.
    auto named = fleetNameArg(c.args, "trelm fleet member add <name>", {"format"}, {"qr-invert"});
    if (!c.error.empty()) {
      ASSERT_FALSE(named) << c.error;
      EXPECT_EQ(named.error().message(), c.error);
      // A failed result holds no name or flags, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->name, c.name);
    const auto format = named->flags.find("format");
    // An absent flag is compared as an empty string, so this check does not tell a missing
    // "--format" from one given an empty value.
    EXPECT_EQ(format == named->flags.end() ? "" : format->second, c.format);
  }
}

TEST(FleetFileArg, ForceOnEitherSideForRestoreOnly) {
  auto after = fleetFileArg({"fleet.bak", "--force"}, "restore");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->path, "fleet.bak");
  EXPECT_TRUE(after->force);
  // The leading space has to survive, in contrast to the trimmed " alice " of the name test.
  auto plain = fleetFileArg({" my fleet.bak"}, "restore");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, " my fleet.bak");  // as written
  EXPECT_FALSE(plain->force);
  EXPECT_EQ(fleetFileArg({}, "backup").error().message(), "usage: trelm fleet backup <file>");
  EXPECT_EQ(fleetFileArg({"a", "b"}, "restore").error().message(), "usage: trelm fleet restore <file>");
  // "backup" does not declare the flag, so the complaint is about the flag and not the usage line,
  // although the one file argument is present.
  EXPECT_EQ(fleetFileArg({"a", "--force"}, "backup").error().message(), "unknown flag --force");
}

TEST(FleetCallTimeout, OutlastsTheGuardiansOwnLimit) {
  using guardianapi::FleetRequest;
  EXPECT_EQ(fleetCallTimeout(FleetRequest{.Action = "status", .Refresh = true}).count(), 150);
  // The same action without Refresh drops from 150 to the 30 seconds shared with actions that have
  // no limit of their own, such as "leave" below.
  EXPECT_EQ(fleetCallTimeout(FleetRequest{.Action = "status"}).count(), 30);
  for (const char* action : {"issue", "join", "members"}) {
    EXPECT_EQ(fleetCallTimeout(FleetRequest{.Action = action}).count(), 180) << action;
  }
  EXPECT_EQ(fleetCallTimeout(FleetRequest{.Action = "leave"}).count(), 30);
}

// Through the real client and a socket, so the Guardian's refusal is decoded as it comes.
TEST(FleetRequestError, EveryCodeOfTheTable) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  ASSERT_TRUE(guardian.Listening());
  // One client serves the whole loop; what changes between cases is the answer the fake gives on
  // the same route.
  std::unique_ptr<fleetClient> client = guardianFleetClient(guardian.Path());
  struct Case {
    std::string code;
    std::string detail;
    std::string sentence;
  };
  // "fleet_busy" appears with and without a detail because an empty one falls back to "your
  // fleet's admin". The detail "too short" of "fleet_weak_passphrase" must not show up in its
  // sentence, which takes its number from the code instead.
  const std::vector<Case> cases = {
      {"fleet_busy", "Ada", "trelm is applying an update from Ada; try again in a minute"},
      {"fleet_busy", "", "trelm is applying an update from your fleet's admin; try again in a minute"},
      {"fleet_invalid", "name too long", "nothing was changed: name too long"},
      {"fleet_no_spare", "", "no server is ready for a new device yet; run trelm fleet device add again"},
      {"fleet_no_servers", "", "no server is ready for a new device yet; run trelm fleet device add again"},
      {"fleet_issue_busy", "", "trelm is already pushing the fleet's lists; see trelm fleet status"},
      {"fleet_not_a_code", "", "that is not a trelm fleet enrollment code; nothing was changed"},
      {"fleet_not_a_backup", "", "that file is not a trelm fleet backup; nothing was restored"},
      {"fleet_not_a_member", "", "this machine is not in a fleet"},
      {"fleet_code_unusable", "",
       "this enrollment code carries a server list trelm cannot use; nothing was changed. Ask the "
       "fleet's admin for a new one (both of you may need trelm update)"},
      {"fleet_code_untrusted", "",
       "this enrollment code is not trusted (its server list does not verify, or it was altered); "
       "nothing was changed. Ask the fleet's admin for a new one"},
      {"fleet_already_member", "",
       "this machine is already in another fleet; leave it first: trelm fleet leave"},
      {"fleet_server_unknown", "", "that server is not part of the fleet (trelm fleet status lists them)"},
      {"fleet_shared_retired", "",
       "that person's shared key was retired; give them a device code instead: trelm fleet device add "
       "--for <name>"},
      {"fleet_unknown_action", "",
       "the running trelm Guardian does not know this fleet action; update trelm first: sudo trelm update"},
      {"fleet_action_unavailable", "",
       "the running trelm Guardian does not support this fleet action yet; update trelm first: sudo "
       "trelm update"},
      {"fleet_member_revoked", "",
       "that member is revoked; a revoked name is kept (trelm still tracks where their old credential "
       "is), so pick another name"},
      {"fleet_member_unknown", "", "the fleet has no member by that name (trelm fleet status lists them)"},
      {"fleet_member_not_revoked", "", "that member is not revoked"},
      {"fleet_device_removed", "", "that device was already removed"},
      {"fleet_device_unknown", "", "that person has no device with that id (trelm fleet members lists them)"},
      {"fleet_device_not_removed", "", "that device is not removed"},
      {"fleet_not_initialized", "",
       "this machine has no fleet yet: trelm fleet init --admin <your name>, or trelm fleet restore <file>"},
      {"fleet_already_initialized", "",
       "this machine already has a fleet. To replace it with the one in the backup: trelm fleet restore "
       "<file> --force (the current fleet's signing key is lost unless it is backed up)"},
      {"fleet_weak_passphrase", "too short", "the passphrase must be at least 8 characters"},
      {"fleet_wrong_passphrase", "",
       "wrong passphrase (or the backup file was altered); nothing was restored"},
  };
  for (const Case& c : cases) {
    // The body is joined from raw pieces without escaping, so a detail containing a quote or
    // backslash would break the JSON. The detail travels in the "error" field.
    guardian.OnJSON("POST /v1/fleet", 409,
                    {R"({"error":")" + c.detail + R"(","code":")" + c.code + R"("})"});
    // The action can stay "status" for every case, since fleetRequestError looks at the refusal
    // and not at the request that caused it.
    auto reply = fleetCall(base::Context::Background(), *client, {.Action = "status"});
    ASSERT_FALSE(reply) << c.code;
    EXPECT_EQ(reply.error().message(), c.sentence) << c.code;
  }
  // Codes outside the table keep the Guardian's own message, which names route and code.
  guardian.OnJSON("POST /v1/fleet", 409, {R"({"error":"protection is off","code":"fleet_not_protected"})"});
  // This code has no entry in the table, so the search ends without a match and
  // settingsRequestError words the failure. Its text is checked in fragments because the full
  // sentence is made elsewhere.
  auto other = fleetCall(base::Context::Background(), *client, {.Action = "issue"});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("/v1/fleet"));
  EXPECT_THAT(other.error().message(), HasSubstr("fleet_not_protected"));
  // The wording keeps the decoded refusal reachable, for callers that look at its code.
  EXPECT_TRUE(fleetErrorCode(fakes::FleetRefusal("fleet_busy")) == "fleet_busy");
}

TEST(FleetRequestError, UnreachableGuardianIsNamedWithTheNextStep) {
  base::TempDir dir;
  // Nothing creates this socket in the fresh directory, so the connection fails before any reply
  // exists. The error then carries no HTTPError and takes the first exit of fleetRequestError.
  std::unique_ptr<fleetClient> client = guardianFleetClient(dir.Join("none.sock"));
  auto reply = fleetCall(base::Context::Background(), *client, {.Action = "status"});
  ASSERT_FALSE(reply);
  // The match stops where the socket's path begins, because the temporary directory differs from
  // run to run.
  EXPECT_THAT(reply.error().message(), testing::StartsWith("the trelm Guardian is not running: nothing answers on "));
}

TEST(ReadPipedSecret, LinesOfPipedInput) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // the successive reads that succeed
  };
  // The first case loses its carriage return as well as its line break. A lone "\n" is one
  // successful empty line, whereas an empty input fails at the first read, which is why its list
  // of lines is empty rather than holding "".
  const std::vector<Case> cases = {
      {"first pass\r\nsecond\n", {"first pass", "second"}},
      {"last without break", {"last without break"}},
      {"\n", {""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // All reads of a case share this stream, as successive prompts share standard input, so each
    // must take exactly one line and leave the rest.
    std::istringstream in(c.input);
    for (const std::string& line : c.lines) {
      auto read = readPipedSecret(in);
      ASSERT_TRUE(read) << c.input;
      EXPECT_EQ(*read, line);
    }
    // One read more than the input has lines must fail in every case, including after "last
    // without break", where the earlier read already met the end of input and still succeeded.
    auto past_end = readPipedSecret(in);
    ASSERT_FALSE(past_end) << c.input;
    EXPECT_EQ(past_end.error().message(), "reading the passphrase from stdin: end of input");
  }
}

// Builds a reply with one push per code, numbered from 0. An empty code stands for a server that
// was reached, so {"", "unreachable", ""} describes s0 and s2 as reached and s1 as not.
guardianapi::FleetResponse PushedTo(std::vector<std::string> codes) {
  guardianapi::FleetResponse reply;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    reply.Pushes.push_back({.ServerID = std::to_string(i), .Name = "s" + std::to_string(i), .Code = codes[i]});
  }
  return reply;
}

TEST(FleetIssueAndSay, OneLinePerOutcome) {
  struct Case {
    base::Result<guardianapi::FleetResponse> reply;
    std::string line;
  };
  // Two replies and three refusals reach each branch of the report. "fleet_issue_busy" expects
  // different words here than in the refusal table above, and the last case shows a table sentence
  // embedded in the general warning, which runs over two lines.
  const std::vector<Case> cases = {
      {PushedTo({"", "", ""}), "• pushed the new lists to 3 of 3 servers\n"},
      {PushedTo({"", "unreachable", ""}),
       "• pushed the new lists to 2 of 3 servers; trelm retries the rest every 10 minutes (trelm "
       "fleet status)\n"},
      {base::Fail(fakes::FleetRefusal("fleet_not_protected")),
       "• trelm protection is off on this machine, so the new lists were not pushed yet (they only "
       "travel through the tunnel); trelm pushes them once protection is back on\n"},
      {base::Fail(fakes::FleetRefusal("fleet_issue_busy")),
       "• trelm is already pushing the fleet's lists; this change goes out with the next push (trelm "
       "fleet status)\n"},
      {base::Fail(fakes::FleetRefusal("fleet_not_initialized")),
       "⚠ the new lists were not pushed: this machine has no fleet yet: trelm fleet init --admin <your "
       "name>, or trelm fleet restore <file>\n  trelm retries every 10 minutes; trelm fleet status "
       "shows where they stand\n"},
  };
  for (const Case& c : cases) {
    fakes::FakeFleetClient client;
    client.On("issue", {c.reply});
    std::ostringstream out;
    // dial and qr stay empty; calling an empty std::function would throw, so the test also shows
    // that reporting a push needs neither.
    fleetIssueAndSay(base::Context::Background(), {.client = &client, .out = &out});
    EXPECT_EQ(out.str(), c.line);
    // Exactly one request is expected even after a refusal: the retry mentioned in the text is not
    // made by this function.
    EXPECT_THAT(client.Actions(), ElementsAre("issue"));
  }
}

}  // namespace
}  // namespace trelm::cli
