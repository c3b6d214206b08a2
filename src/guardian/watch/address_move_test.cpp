/*
 * Tests the life of a pending address move: registering it, renaming it, retrying it, and clearing
 * or postponing it after a switch. Most tests edit the configuration through MoveA, set the Core's
 * state by hand, step a test clock, and then compare the watch's move in memory with the stored
 * file. The last two tests need no watch and check the record's rules and its parser directly.
 */
#include "guardian/watch/address_move.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/digest.h"
#include "coreapi/server_switch.h"
#include "guardian/watch/watch_fixture.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using namespace testing_watch;
using ::testing::ElementsAre;

class MoveFixture : public WatchFixture {
 protected:
  // Gives server a the link `to` while it is current, as the move edit does.
  bool MoveA(const std::string& to) {
    // The old pair must be read before Put overwrites the configuration; read afterwards it would
    // already hold the new link and the move would look like no change.
    const auto previous = ReadCurrentPair(config_);
    Put("servers:\n    - name: a\n      link: " + to + "\n    - name: b\n      link: " + Trojan("b.example") +
        "\ncurrent: a\n");
    return Watch().RememberServerAddressMove("a", to, previous);
  }
  bool MoveFileExists() const { return std::filesystem::exists(ServerAddressMovePath(config_)); }
  std::string FileText() const { return base::ReadFile(ServerAddressMovePath(config_)).value_or("<none>"); }
  // The Core still runs the old address a.example, tunnel down.
  void CoreOnOldAddress() {
    // The digest is built with an empty UDP link, just as the registered move's previous digest is
    // expected to be, so the Core counts as being on a previous transport.
    runtime_ = coreapi::RuntimeState{.ServerHost = "a.example",
                                     .TransportDigest = config::TransportDigest(Trojan("a.example"), ""),
                                     .TunnelHealthy = false};
  }
  // Carries the test clock, so that code taking the time from the context agrees with the times
  // the tests pass in.
  base::Context Ctx() { return base::WithClock(base::Context::Background(), clock_); }
};

TEST_F(MoveFixture, RegisteringNeedsTheCurrentServerAtANewEndpoint) {
  struct Case {
    std::string name;
    std::string to;
    bool registered;
  };
  // Host and port decide, not the rest of the link: a new port on the old host is a move, while
  // another credential at the same host and port is not. A link without a port on the same host
  // does not count as a new endpoint either.
  const Case cases[] = {
      {"new host", "trojan://pw@A2.example:443", true},
      {"only the port", "trojan://pw@a.example:8443", true},
      {"same host and port", "trojan://other@a.example:443", false},
      {"new port unknown, same host", "trojan://pw@a.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the original links again, because MoveA in the row before rewrote
    // server a's.
    Put(Servers({"a", "b"}, "a"));
    watch_.reset();
    EXPECT_EQ(MoveA(c.to), c.registered);
    EXPECT_EQ(Watch().PendingMove().has_value(), c.registered);
    EXPECT_EQ(MoveFileExists(), c.registered);
    // Removes what a registered row stored, so that the next row's file check cannot see a
    // leftover.
    std::remove(ServerAddressMovePath(config_).c_str());
  }
  // Not the current server: the edit passes no current pair.
  watch_.reset();
  EXPECT_FALSE(Watch().RememberServerAddressMove("b", Trojan("b2.example"), std::nullopt));
}

TEST_F(MoveFixture, ARegisteredMoveRecordsTheOldTransportsAndIsStoredBesideTheConfiguration) {
  // The clock is not advanced in this test, so the retry time can be compared exactly, ten seconds
  // after registration.
  const base::TimePoint now = clock_.Now();
  ASSERT_TRUE(MoveA(Trojan("A2.example")));
  const ServerAddressMove want{
      .name = "a",
      .digest = config::TransportDigest(Trojan("A2.example"), ""),
      .target_host = "a2.example",
      .previous_digests = {config::TransportDigest(Trojan("a.example"), "")},
      .previous_hosts = {"a.example"},
      .retry_at = now + 10s,
      .hold_alternative = true,
  };
  // The same expected record is held against the watch's memory and the file, so a move kept in
  // one of them alone fails. The link's "A2.example" must appear in lower case as target_host.
  EXPECT_EQ(Watch().PendingMove(), want);
  EXPECT_EQ(LoadServerAddressMove(config_), want) << FileText();
  EXPECT_EQ(FileText().find("{\"name\":\"a\",\"digest\":"), 0u) << "keys in record order: " << FileText();
  EXPECT_EQ(FileText().back(), '}') << "no trailing newline";
}

TEST_F(MoveFixture, ASecondMoveBeforeRecoveryKeepsTheFirstMovesTransports) {
  ASSERT_TRUE(MoveA(Trojan("a2.example")));
  clock_.Advance(30s);
  ASSERT_TRUE(MoveA(Trojan("a3.example")));
  const auto move = Watch().PendingMove();
  ASSERT_TRUE(move);
  // The Core may still be on a.example, so the second move has to add a2.example to the earlier
  // hosts rather than replace them; otherwise a retry would no longer recognise the Core's old
  // transport.
  EXPECT_EQ(move->previous_hosts, (std::set<std::string>{"a.example", "a2.example"}));
  EXPECT_EQ(move->previous_digests, (std::set<std::string>{config::TransportDigest(Trojan("a.example"), ""),
                                                           config::TransportDigest(Trojan("a2.example"), "")}));
  EXPECT_EQ(move->target_host, "a3.example");
  // The wait starts afresh: the first move at 0 s was due at 10 s, the second at 30 s is due at 40
  // s.
  EXPECT_EQ(move->retry_at, clock_.Now() + 10s);
}

TEST_F(MoveFixture, ARenameFollowsThePendingMove) {
  ASSERT_TRUE(MoveA(Trojan("a2.example")));
  Watch().RenamePendingMove("B", "nara");
  EXPECT_EQ(Watch().PendingMove()->name, "a") << "another server's rename";
  // The name is matched without regard to case or surrounding spaces, so " A " finds the move of
  // "a".
  Watch().RenamePendingMove(" A ", "nara");
  EXPECT_EQ(Watch().PendingMove()->name, "nara");
  EXPECT_EQ(LoadServerAddressMove(config_)->name, "nara");
}

TEST_F(MoveFixture, TheSwitchRoutesOutcomeClearsOrPostponesTheMove) {
  struct Case {
    std::string name;
    std::string server;
    bool applied;
    std::string outcome;
    bool cleared;
    bool postponed;
  };
  // An applied switch clears the move whichever server it went to, as the first row shows with b.
  // Among the failures listed, just a failed commit of the moved server itself postpones it; "A"
  // in that row also checks the same-name rule.
  const Case cases[] = {
      {"any applied switch clears it", "b", true, "", true, false},
      {"a failed commit postpones it", "A", false, "commit_failed", false, true},
      {"an arm failure changes nothing", "a", false, "arm_failed", false, false},
      {"a rollback changes nothing", "a", false, "rolled_back", false, false},
      {"another server's failure changes nothing", "b", false, "rollback_failed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Servers({"a", "b"}, "a"));
    watch_.reset();
    ASSERT_TRUE(MoveA(Trojan("a2.example")));
    const auto before = Watch().PendingMove();
    // The step tells the two starting points apart: a postponed retry is due 181 s after
    // registration, since the 180 s count from the reported outcome.
    clock_.Advance(1s);
    Watch().NoteServerAddressSwitch(c.server, "host.example", c.applied, c.outcome);
    const auto after = Watch().PendingMove();
    EXPECT_EQ(!after.has_value(), c.cleared);
    EXPECT_EQ(MoveFileExists(), !c.cleared);
    if (!after) continue;
    if (c.postponed) {
      EXPECT_EQ(after->retry_at, clock_.Now() + 180s);
      EXPECT_TRUE(after->hold_alternative);
      EXPECT_EQ(LoadServerAddressMove(config_), after);
    } else {
      // The whole record is compared, so an unchanged move must also keep its original retry time
      // and hold flag.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(MoveFixture, WhileTheRetryTimeLiesAheadAHeldMoveKeepsTheWatchFromDiagnosing) {
  ASSERT_TRUE(MoveA(Trojan("a2.example")));
  CoreOnOldAddress();
  auto move = *Watch().PendingMove();
  // An hour is far longer than both runs of seven checks together, so the retry does not come due
  // in either half of the test.
  move.retry_at = clock_.Now() + 1h;
  initial_move_ = move;
  watch_.reset();
  probes_["a2.example"] = Answer(true);
  for (int tick = 0; tick < 7; ++tick) Check();
  EXPECT_EQ(Cause(), "") << "held: no diagnosis";
  EXPECT_TRUE(probed_.empty());
  // Only the hold flag differs from the first half, which shows that the flag alone decides
  // whether the watch may diagnose before the retry time.
  move.hold_alternative = false;
  initial_move_ = move;
  watch_.reset();
  for (int tick = 0; tick < 7; ++tick) Check();
  EXPECT_EQ(Cause(), "server_tunnel_failed") << "not held: diagnosed while waiting";
  // Diagnosing early must not bring the switch forward: the retry time still lies ahead.
  EXPECT_TRUE(switched_.empty());
}

TEST_F(MoveFixture, ARetryOnThePreviousTransportMovesTheCoreAndEndsTheDownPeriod) {
  ASSERT_TRUE(MoveA(Trojan("a2.example")));
  CoreOnOldAddress();
  for (int tick = 0; tick < 7; ++tick) Check();  // down for 60 s, 70 s after the move
  // One element means one switch over all seven checks, made with the new link while a is still
  // the current server.
  EXPECT_THAT(switched_, ElementsAre("a " + Trojan("a2.example") + " current=a"));
  EXPECT_FALSE(Watch().PendingMove());
  EXPECT_FALSE(MoveFileExists());
  EXPECT_FALSE(Watch().CurrentDown()) << "the down period ended";
  EXPECT_TRUE(probed_.empty()) << "nothing diagnosed in that tick";
}

TEST_F(MoveFixture, AFailedRetryWaitsThreeMinutesAndHoldsUnlessTheCoreStayedOnItsOldTransport) {
  struct Case {
    base::Status result;
    bool hold;
  };
  // After a rollback or an arm failure the Core is still on its old transport, so the watch may go
  // on diagnosing. A failed commit gives no such assurance, so the move is held.
  const Case cases[] = {{Tagged(coreapi::ErrSwitchRolledBack), false},
                        {Tagged(coreapi::ErrSwitchArmFailed), false},
                        {Tagged(coreapi::ErrSwitchCommitFailed), true}};
  for (const Case& c : cases) {
    Put(Servers({"a", "b"}, "a"));
    watch_.reset();
    ASSERT_TRUE(MoveA(Trojan("a2.example")));
    CoreOnOldAddress();
    switch_results_ = {c.result};
    // Ten seconds lands exactly on the registered retry time, so a retry is due at that instant
    // and not only after it.
    clock_.Advance(10s);
    // True although the switch failed: an attempt was made. The test below expects false where
    // none was.
    EXPECT_TRUE(Watch().RetryServerAddressMove(Ctx(), clock_.Now()));
    const auto move = Watch().PendingMove();
    ASSERT_TRUE(move);
    // The new wait counts from the attempt, which puts the next retry 190 s after registration.
    EXPECT_EQ(move->retry_at, clock_.Now() + 180s);
    EXPECT_EQ(move->hold_alternative, c.hold);
    EXPECT_EQ(LoadServerAddressMove(config_), move);
  }
}

TEST_F(MoveFixture, ARetrySwitchesNothingUnlessTheCoreIsDownOnAPreviousTransport) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool keeps_move;
  };
  // The first four rows describe states that can pass, so the move stays for a later retry. In the
  // last one the configuration no longer points at the moved server, and the move is dropped.
  const Case cases[] = {
      {"tunnel healthy", [this] { runtime_->TunnelHealthy = true; }, true},
      {"already on the new transport",
       [this] { runtime_->TransportDigest = config::TransportDigest(Trojan("a2.example"), ""); }, true},
      {"runtime unreadable", [this] { runtime_ = base::Fail(base::Error("no answer")); }, true},
      {"busy switch flag", [this] { held_ = flag_.TryTake(); }, true},
      {"the configuration names another server now",
       [this] { ASSERT_TRUE(setup::SetCurrentServer(config_, "b").has_value()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Servers({"a", "b"}, "a"));
    watch_.reset();
    ASSERT_TRUE(MoveA(Trojan("a2.example")));
    CoreOnOldAddress();
    // Must follow CoreOnOldAddress, which replaces the whole runtime state and would undo a row's
    // change to it.
    c.arrange();
    clock_.Advance(10s);
    switched_.clear();
    EXPECT_FALSE(Watch().RetryServerAddressMove(Ctx(), clock_.Now()));
    EXPECT_TRUE(switched_.empty());
    EXPECT_EQ(Watch().PendingMove().has_value(), c.keeps_move);
    // Gives back the flag taken by the busy row, which would otherwise block the rows after it.
    held_.Release();
  }
}

TEST(ServerAddressMoveRecord, OnPreviousTransport) {
  // "next-primary" and "new.example" are deliberately listed as previous and also used as the new
  // values, to show that the new values win.
  const ServerAddressMove move{.name = "a",
                               .digest = "next",
                               .target_host = "new.example",
                               .previous_digests = {"old", "old-primary", "next-primary"},
                               .previous_hosts = {"old.example", "new.example"}};
  struct Row {
    std::string digest;
    std::string host;
    bool previous;
  };
  // The first four rows report a digest, so their host has no say: "old-primary" is previous even
  // at the new host, and "other" is not even at the old one. The last three fall back to the host,
  // trimmed and in lower case.
  const Row rows[] = {
      {"old", "", true},
      {"old-primary", "new.example", true},
      {"next-primary", "", false},  // the configured primary is not a previous transport
      {"other", "old.example", false},
      {"", " OLD.example ", true},
      {"", "new.example", false},
      {"", "unknown.example", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(move.OnPreviousTransport("next", "next-primary",
                                       coreapi::RuntimeState{.ServerHost = row.host, .TransportDigest = row.digest}),
              row.previous)
        << row.digest << " " << row.host;
  }
  EXPECT_TRUE(move.Matches(" A ", "next"));
  // The name alone is not enough; the digest must be the move's new one, not an earlier one.
  EXPECT_FALSE(move.Matches("a", "old"));
}

TEST(ServerAddressMoveRecord, AnIncompleteFileIsNoMove) {
  base::TempDir dir;
  const std::string config = dir.Join("config.yaml");
  const std::string full =
      R"({"name":"a","digest":"d","target_host":"new.example","previous_digests":{"p":true},)"
      R"("previous_hosts":{"old.example":true},"retry_at":"2026-01-01T00:00:10+01:00","hold_alternative":true})";
  ASSERT_TRUE(base::WriteFileAtomic(ServerAddressMovePath(config), full).has_value());
  auto loaded = LoadServerAddressMove(config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->retry_at, base::ParseRFC3339("2026-01-01T00:00:10+01:00")->time);
  // The first text has no previous hosts, the second an empty name, and the third is not JSON. The
  // missing retry_at is not what refuses the first two, since the parser treats it as optional.
  for (const std::string& broken :
       {std::string(R"({"name":"a","digest":"d","target_host":"t","previous_digests":{"p":true},"previous_hosts":{}})"),
        std::string(R"({"name":"","digest":"d","target_host":"t","previous_digests":{"p":true},)"
                    R"("previous_hosts":{"h":true}})"),
        std::string("not json")}) {
    // Overwrites the complete file loaded above, so each refusal comes from the new content and
    // not from a missing file.
    ASSERT_TRUE(base::WriteFileAtomic(ServerAddressMovePath(config), broken).has_value());
    EXPECT_FALSE(LoadServerAddressMove(config)) << broken;
  }
  EXPECT_FALSE(LoadServerAddressMove(""));
}

}  // namespace
}  // namespace trelm::guardian
