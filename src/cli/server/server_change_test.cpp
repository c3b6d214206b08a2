/*
 * Checks the server changes in two layers: the message builders are called directly with replies
 * made in the test, and the functions that talk to the Guardian run against a scripted socket
 * server in a temporary directory. A test scripts its replies first, makes the call, then reads
 * the returned status, the printed text and often the request bodies the server recorded. Many
 * sentences are compared whole, so rewording a message fails here even when the behaviour is
 * unchanged. Refusals are expected in the returned error, and several tests require the output
 * stream to stay empty then.
 */
#include "cli/server/server_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/file.h"
#include "cli/shared/confirm_tty.h"
#include "cli/testing/fake_socket_server.h"
#include "cli/testing/hung_socket.h"

namespace trelm::cli {
namespace {

using testing::ElementsAre;

// One row of the reply table: the two reply fields that choose the sentence, and the text expected
// for home at 1.2.3.4.
struct OutcomeCase {
  // True only in the committed row; the remaining rows are told apart by the outcome alone.
  bool applied;
  // Also printed when a row fails, since every row goes through the same EXPECT_EQ line.
  std::string outcome;
  // Compared whole, from the leading mark to the closing newline.
  std::string text;
};

// The leading mark is part of the contract. commit_failed and rollback_failed carry the warning
// sign and a recovery command, because there the traffic may move again or be down; the other
// outcomes keep the check mark.
TEST(SwitchOutcomeMessage, EachReply) {
  // not_running stands both for a tunnel that is stopped and for one that did not answer, so its
  // sentence claims neither and sends the user to trelm status.
  const std::vector<OutcomeCase> cases = {
      {true, "committed",
       "✓ Switched to home (1.2.3.4) and confirmed — your traffic now leaves through it.\n"},
      {false, "arm_failed",
       "✓ Saved home (1.2.3.4) as your server. No tunnel is running right now, so nothing was "
       "switched; it takes effect the next time protection is turned on (trelm up).\n"},
      {false, "rolled_back",
       "✓ Saved home (1.2.3.4) as your server, but its tunnel did not come up, so trelm switched "
       "back. Your traffic still leaves from the previous server.\n"},
      {false, "commit_failed",
       "⚠ Your traffic already leaves from home (1.2.3.4), but trelm could not confirm the "
       "switch, so a safety timer may put it back on the previous server. To make it stick: "
       "trelm down && trelm up\n"},
      {false, "rollback_failed",
       "⚠ Saved home (1.2.3.4) as your server. Its tunnel did not come up and trelm could not "
       "switch back, so your connection may be down right now. To recover: trelm down && trelm "
       "up\n"},
      {false, "not_running",
       "✓ Saved home (1.2.3.4) as your server, but trelm could not tell whether the running "
       "tunnel switched (it is not running, or it did not answer). Check trelm status; it takes "
       "effect the next time protection starts.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switchOutcomeMessage("home", "1.2.3.4", c.applied, c.outcome), c.text) << c.outcome;
  }
  // An empty host drops the parentheses instead of printing "home ()", and an empty outcome still
  // reads as confirmed when applied is true.
  EXPECT_EQ(switchOutcomeMessage("home", "", true, ""),
            "✓ Switched to home and confirmed — your traffic now leaves through it.\n");
}

// A switch the Guardian undid names the server kept, and never advises a reconnect that
// would change nothing.
TEST(SwitchKeptMessage, NamesTheServerKept) {
  // Both outcomes must share the opening and the wording about the kept server; only the reason
  // between them is left open.
  for (const char* outcome : {"arm_failed", "rolled_back"}) {
    // The last argument is the server kept, the first the one asked for. Swapping them would tell
    // the user that traffic leaves through the server that could not be reached.
    const std::string text = switchKeptMessage("dead", "10.0.0.9", outcome, "alpha");
    // The expected prefix stops right after the second opening parenthesis, so the reason written
    // there can change without breaking this test.
    EXPECT_THAT(text, testing::StartsWith("nothing was switched: trelm could not reach dead "
                                          "(10.0.0.9) ("));
    EXPECT_THAT(text, testing::HasSubstr("so it kept alpha. Your traffic still leaves through "
                                         "alpha, and it stays your server."));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("trelm down")));
  }
}

// Three facts pick the sentence: whether the server moved, whether Added is the Current one, and
// whether RenamedFrom is a name different from Added.
TEST(ServerAddOutcome, MovedOrAdded) {
  using guardianapi::ServerListResponse;
  // Current matches the old name here, not the new one. The new name decides, so no move of
  // traffic is announced.
  EXPECT_EQ(
      serverAddOutcome({.Current = "Home", .Added = "home2", .Moved = true, .RenamedFrom = "home"}),
      "✓ home has a new address (same keys) and is now called home2. It is not the server "
      "you are using now.\n");
  // HOME2 and home2 count as the same server: the comparison ignores letter case, and the text
  // ends by announcing the move.
  EXPECT_EQ(serverAddOutcome(
                {.Current = "HOME2", .Added = "home2", .Moved = true, .RenamedFrom = "home"}),
            "✓ home has a new address (same keys) and is now called home2; moving your traffic to "
            "it…\n");
  // Without RenamedFrom the "is now called" part is left out.
  EXPECT_EQ(serverAddOutcome({.Current = "home", .Added = "home", .Moved = true}),
            "✓ home has a new address (same keys); moving your traffic to it…\n");
  // RenamedFrom equal to Added is not a rename either, so the sentence must not say that home is
  // now called home.
  EXPECT_EQ(
      serverAddOutcome({.Current = "work", .Added = "home", .Moved = true, .RenamedFrom = "home"}),
      "✓ home has a new address (same keys). It is not the server you are using now.\n");
  // Moved is left at false, which makes this a plain add. Adding does not switch, so the line
  // gives the command that does.
  EXPECT_EQ(serverAddOutcome({.Current = "work", .Added = "home"}),
            "✓ Added home. Switch to it with: sudo trelm server use home\n");
}

// move_recovery decides who acts next: when true the text says trelm will retry, when false it
// tells the user to reconnect.
TEST(MovedSwitch, MessagesWithAndWithoutMoveRecovery) {
  // The error's own text appears unchanged inside the parentheses of both failure sentences.
  const base::Error err("Guardian /v1/servers returned 409: busy");
  EXPECT_EQ(movedSwitchFailedMessage("home", true, err),
            "! home's new address is saved, but trelm could not confirm the switch (Guardian "
            "/v1/servers returned 409: busy). trelm will retry if the tunnel stays down.\n");
  EXPECT_EQ(movedSwitchFailedMessage("home", false, err),
            "! home's new address is saved, but trelm could not switch to it now (Guardian "
            "/v1/servers returned 409: busy); reconnect to use it: trelm down && trelm up\n");
  // Applied is enough for the success line; the outcome is left empty here.
  EXPECT_EQ(movedSwitchMessage("home", false, {.Host = "5.6.7.8", .Applied = true}),
            "✓ Your traffic now goes to home at its new address (5.6.7.8).\n");
  // The request itself succeeded, but a reply that is not applied still reads as a failure, with
  // the outcome in place of an error text.
  EXPECT_EQ(movedSwitchMessage("home", true, {.Outcome = "rolled_back"}),
            "! home's new address is saved, but trelm could not confirm the switch (rolled_back). "
            "trelm will retry if the tunnel stays down.\n");
  EXPECT_EQ(movedSwitchMessage("home", false, {.Outcome = "rolled_back"}),
            "! home's new address is saved, but the running tunnel did not move to it "
            "(rolled_back); reconnect to use it: trelm down && trelm up\n");
}

// Member order matters: server takes its path from dir, so dir must be declared first. Destruction
// runs in reverse, so the server is gone before its directory is. Each test makes its own, so
// replies and recorded requests do not leak between tests.
struct Guardian {
  base::TempDir dir;
  fakes::FakeSocketServer server{dir.Join("guardian.sock")};
  // Collects the text of every call in a test; a test that compares the whole text after several
  // calls has to clear it in between.
  std::ostringstream out;
};

// One call makes two requests on the same path: the add, then a switch, because the reply says
// moved and current equals added.
TEST(AddServerThroughGuardian, AMovedCurrentServerIsFollowedAtOnce) {
  Guardian g;
  // The replies are used in order: the first answers the add, the second the switch that follows
  // it.
  g.server.OnJSON(
      "POST /v1/servers", 200,
      {R"({"servers":[],"current":"home","added":"home","moved":true,"move_recovery":true})",
       R"({"name":"home","host":"5.6.7.8","applied":true,"outcome":"committed"})"});
  ASSERT_TRUE(addServerThroughGuardian(base::Context::Background(), g.server.Path(), "home",
                                       "ss://x", "hy2://y", g.out));
  // The announcement is written before the result of the switch, so both lines appear in this
  // order.
  EXPECT_EQ(g.out.str(),
            "✓ home has a new address (same keys); moving your traffic to it…\n✓ Your traffic now "
            "goes to home at its new address (5.6.7.8).\n");
  // The links travel only in the add. The follow-up switch sends just the name, without an action
  // key.
  EXPECT_THAT(g.server.Bodies("POST /v1/servers"),
              ElementsAre(R"({"action":"add","link":"ss://x","name":"home","udp":"hy2://y"})",
                          R"({"name":"home"})"));
}

// The new address is already saved when the switch is refused, so the call succeeds and the
// refusal goes to the output as a warning.
TEST(AddServerThroughGuardian, AFailedFollowUpSwitchStillSucceeds) {
  Guardian g;
  // Uses On with full responses because the two replies need different status codes. The first
  // leaves out move_recovery, which then reads as false and selects the "could not switch to it
  // now" wording.
  g.server.On("POST /v1/servers",
              {base::http::JsonResponse(200, R"({"current":"home","added":"home","moved":true})"),
               base::http::JsonResponse(409, R"({"error":"busy","code":"servers_switch_busy"})")});
  ASSERT_TRUE(addServerThroughGuardian(base::Context::Background(), g.server.Path(), "home",
                                       "ss://x", "", g.out));
  EXPECT_THAT(g.out.str(), testing::HasSubstr("could not switch to it now (Guardian /v1/servers "
                                              "returned 409: busy (code=servers_switch_busy))"));
}

TEST(AddServerThroughGuardian, RefusalsInTheirSentences) {
  Guardian g;
  g.server.OnJSON("POST /v1/servers", 400, {R"({"error":"bad","code":"servers_bad_name"})"});
  auto refused = addServerThroughGuardian(base::Context::Background(), g.server.Path(), "a b",
                                          "ss://x", "", g.out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "use only letters, digits, dots, underscores or hyphens in the name (at most 32)");
  // 33 bytes is one past the limit of 32; the sentence quotes the name, its length and the flag
  // that sets another.
  auto long_name = addServerThroughGuardian(base::Context::Background(), g.server.Path(),
                                            std::string(33, 'a'), "ss://x", "", g.out);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(),
            "a server name is at most 32 bytes and \"" + std::string(33, 'a') +
                "\" has 33; pick a shorter one with --name");
  EXPECT_TRUE(g.server.Requests().empty()) << "refused before the Guardian is asked";
  // Nothing listens on this path, so the connection fails and the user is pointed to the first
  // setup instead of a raw socket error.
  auto absent = addServerThroughGuardian(base::Context::Background(), g.dir.Join("none.sock"), "a",
                                         "ss://x", "", g.out);
  ASSERT_FALSE(absent);
  EXPECT_EQ(
      absent.error().message(),
      "the trelm Guardian is not running: for the first server use sudo trelm setup '<link>'");
  // Covers all three refusals at once, as they share one stream.
  EXPECT_EQ(g.out.str(), "");
}

// A reply that is not applied and names no kept server still counts as success, because the choice
// was saved.
TEST(ServerUse, SwitchesOrExplains) {
  Guardian g;
  g.server.OnJSON("POST /v1/servers", 200,
                  {R"({"name":"home","host":"1.2.3.4","applied":false,"outcome":"rolled_back"})"});
  // The blanks around the name are trimmed before it is sent, as the recorded body below shows.
  ASSERT_TRUE(serverUse(base::Context::Background(), g.server.Path(), " home ", g.out));
  EXPECT_THAT(g.out.str(),
              testing::StartsWith("✓ Saved home (1.2.3.4) as your server, but its tunnel"));
  EXPECT_EQ(g.server.Bodies().back(), R"({"name":"home"})");
  // A name of blanks only trims to nothing and gets the usage line.
  auto empty = serverUse(base::Context::Background(), g.server.Path(), "  ", g.out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(
      empty.error().message(),
      "usage: trelm server use <name>   (run trelm server list first to see which ones exist)");
}

// A switch the Guardian undid fails with the server kept; a busy Guardian says retry.
TEST(ServerUse, AnUndoneSwitchOrABusyGuardianFails) {
  Guardian g;
  // The kept field is what turns this reply into a failure; the rolled_back reply in the test
  // above has none and succeeds.
  g.server.OnJSON("POST /v1/servers", 200,
                  {R"({"name":"dead","host":"10.0.0.9","applied":false,"outcome":"arm_failed","kept":"alpha"})"});
  auto kept = serverUse(base::Context::Background(), g.server.Path(), "dead", g.out);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), switchKeptMessage("dead", "10.0.0.9", "arm_failed", "alpha"));
  EXPECT_EQ(g.out.str(), "");
  // The status code alone does not choose the sentence: servers_remove_current is also a 409 and
  // reads differently.
  g.server.OnJSON("POST /v1/servers", 409, {R"({"error":"busy","code":"servers_switch_busy"})"});
  auto busy = serverUse(base::Context::Background(), g.server.Path(), "dead", g.out);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "the trelm Guardian is busy with another server change right now, so nothing was "
            "changed; retry in a few seconds");
}

// Proves that the caller's deadline reaches the socket call: without it this test would wait on a
// peer that never replies.
TEST(ServerUse, AGuardianThatNeverAnswersEndsWithTheDeadline) {
  base::TempDir dir;
  fakes::HungSocket hung(dir.Join("guardian.sock"));
  std::ostringstream out;
  const auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto result = serverUse(ctx, dir.Join("guardian.sock"), "home", out);
  // Called only after serverUse has returned, so what ended the call was the deadline and not this
  // cancel.
  cancel();
  EXPECT_FALSE(result);
  // Five seconds against a 300 ms deadline leaves room for a slow machine and still catches a call
  // that ignores the context.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(out.str(), "");
}

TEST(ServerRemove, TheCurrentServerGetsItsOwnSentence) {
  Guardian g;
  g.server.OnJSON("POST /v1/servers", 409,
                  {R"({"error":"current","code":"servers_remove_current"})"});
  auto refused = serverRemove(base::Context::Background(), g.server.Path(), "home", g.out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "home is the server you are using now; switch to another one first (trelm server use "
            "<name>)");
  // The refused call changed nothing, so the same fixture can go on to a removal that succeeds.
  g.server.OnJSON("POST /v1/servers", 200, {R"({"servers":[]})"});
  ASSERT_TRUE(serverRemove(base::Context::Background(), g.server.Path(), "work", g.out));
  EXPECT_EQ(g.out.str(), "✓ work was removed from the list\n");
  EXPECT_EQ(g.server.Bodies().back(), R"({"action":"remove","name":"work"})");
  EXPECT_EQ(serverRemove(base::Context::Background(), g.server.Path(), "", g.out).error().message(),
            "usage: trelm server rm <name>");
}

// A Guardian that lists this capability accepts the auto-switch command; one without it is
// reported as older than the command.
constexpr char kStatusWithAutoSwitch[] =
    R"({"schema_version":1,"capabilities":["servers_auto_switch"]})";

// The false passed to confirmPrompt means there is no terminal, so the answer is an error rather
// than a no.
TEST(ServerAutoSwitch, OnWithoutATerminalIsNotAsked) {
  Guardian g;
  auto refused = serverAutoSwitch(
      base::Context::Background(), g.server.Path(), "on", false,
      [&](std::string_view q) { return confirmPrompt(std::cin, false, g.out, q); }, g.out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not asked (no terminal): add --yes once you have read the above");
  // The warning and the question are printed even though nobody can answer, because the error
  // refers to "the above".
  EXPECT_EQ(g.out.str(),
            std::string(kAutoSwitchWarning) + "\nTurn on automatic server switching?\n");
  // Consent comes before any request, the capability check included.
  EXPECT_TRUE(g.server.Requests().empty());
}

// Saying no is a valid answer: the command succeeds, prints "Left off." and sends nothing.
TEST(ServerAutoSwitch, AnsweredNoLeavesItOff) {
  Guardian g;
  ASSERT_TRUE(serverAutoSwitch(
      base::Context::Background(), g.server.Path(), "on", false,
      [](std::string_view) -> base::Result<bool> { return false; }, g.out));
  EXPECT_THAT(g.out.str(), testing::EndsWith("\nLeft off.\n"));
  EXPECT_TRUE(g.server.Requests().empty());
}

TEST(ServerAutoSwitch, OnOffAndStatus) {
  Guardian g;
  g.server.OnJSON("GET /v1/status", 200, {kStatusWithAutoSwitch});
  // The first reply answers "on", the second "off". The second has no auto_switch key, which reads
  // as off.
  g.server.OnJSON("POST /v1/servers", 200,
                  {R"({"servers":[{"name":"a"}],"auto_switch":true})",
                   R"({"servers":[{"name":"a"},{"name":"b"}]})"});
  g.server.OnJSON("GET /v1/servers", 200,
                  {R"({"servers":[{"name":"a"},{"name":"b"}],"auto_switch":true})"});
  // Fails the test if it is called: "on" with yes set, "off" and "status" must not ask.
  auto never = [](std::string_view) -> base::Result<bool> {
    ADD_FAILURE() << "asked";
    return false;
  };
  ASSERT_TRUE(
      serverAutoSwitch(base::Context::Background(), g.server.Path(), "on", true, never, g.out));
  EXPECT_EQ(g.out.str(),
            "Automatic server switching: on\n  When your current server stops working from this "
            "network for more than a minute,\n  trelm switches to another server in your list. "
            "Your public IP changes when it does.\n  You have only one server, so there is nothing "
            "to switch to yet: add another one first.\n");
  // Cleared because the next check compares the whole text.
  g.out.str("");
  ASSERT_TRUE(
      serverAutoSwitch(base::Context::Background(), g.server.Path(), "off", false, never, g.out));
  EXPECT_EQ(g.out.str(),
            "Automatic server switching: off\n  trelm tells you when a server stops working; "
            "switching is up to you.\n");
  g.out.str("");
  ASSERT_TRUE(serverAutoSwitch(base::Context::Background(), g.server.Path(), "status", false, never,
                               g.out));
  EXPECT_THAT(g.out.str(), testing::StartsWith("Automatic server switching: on\n"));
  // The GET reply lists two servers, so the note about having nothing to switch to must be absent.
  EXPECT_THAT(g.out.str(), testing::Not(testing::HasSubstr("only one server")));
  // The choice travels in enabled; name is sent empty because the setting belongs to no single
  // server.
  EXPECT_THAT(g.server.Bodies(),
              testing::Contains(R"({"action":"auto_switch","name":"","enabled":true})"));
  EXPECT_THAT(g.server.Bodies(),
              testing::Contains(R"({"action":"auto_switch","name":"","enabled":false})"));
}

TEST(ServerAutoSwitch, RefusalsBeforeAndAfterAsking) {
  Guardian g;
  auto never = [](std::string_view) -> base::Result<bool> { return true; };
  // The escape byte comes back as the four characters \x1b, so a typed control code is shown and
  // does not act on the terminal.
  EXPECT_EQ(serverAutoSwitch(base::Context::Background(), g.server.Path(), "maybe\x1b", true, never,
                             g.out)
                .error()
                .message(),
            "auto-switch takes on, off or status (got \"maybe\\x1b\")");
  // An empty capability list stops even "status", which changes nothing.
  g.server.OnJSON("GET /v1/status", 200, {R"({"schema_version":1,"capabilities":[]})"});
  EXPECT_EQ(
      serverAutoSwitch(base::Context::Background(), g.server.Path(), "status", false, never, g.out)
          .error()
          .message(),
      "the running trelm Guardian is older than this command; update trelm first: sudo "
      "trelm update");
}

}  // namespace
}  // namespace trelm::cli
