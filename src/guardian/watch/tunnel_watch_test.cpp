/*
 * Drives the tunnel watch through the shared fixture, which supplies the clock, health, probes,
 * switch results and configuration file. Check makes one tick and moves the clock on by 10 s, so
 * with the tunnel down from 0 s the seventh Check falls at 60 s and is the first to diagnose. The
 * step fixture instead waits whatever period Step returned, as Run does. Tests read the outcome
 * from the published record, the list of switches asked for and the server the configuration names
 * afterwards. The last test checks the classification alone.
 */
#include "guardian/watch/tunnel_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "coreapi/server_switch.h"
#include "guardian/watch/watch_fixture.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using namespace testing_watch;
using ::testing::ElementsAre;
using tristate::Tristate;

// The failed checks run from 0 s. Six of them, up to 50 s, give no cause and the seventh
// diagnoses.
TEST_F(WatchFixture, ADownPeriodIsRecordedAtOnceDiagnosedAfterSixtySecondsAndAtMostEveryThreeMinutes) {
  health_ = true;
  Check();
  EXPECT_FALSE(Watch().CurrentDown()) << "healthy: no record";
  health_ = false;
  const std::string since = base::FormatRFC3339UTC(clock_.Now());
  probes_["a.example"] = Answer(true);
  // Down from the first failed check, without a cause, for the first 60 s.
  for (int tick = 0; tick < 6; ++tick) {
    Check();
    ASSERT_TRUE(Watch().CurrentDown());
    EXPECT_EQ(Watch().CurrentDown()->Since, since);
    EXPECT_EQ(Watch().CurrentDown()->Server, "a");
    EXPECT_EQ(Cause(), "") << "tick " << tick;
  }
  EXPECT_TRUE(probed_.empty()) << "nothing is probed before the diagnosis";
  Check();  // 60 s down
  EXPECT_EQ(Cause(), "server_tunnel_failed");
  EXPECT_EQ(Watch().CurrentDown()->FleetAdmin, "admin@fleet");
  // The cause would change now, but the next diagnosis waits 180 s.
  probes_["a.example"] = Answer(false, "dns");
  probed_.clear();
  // Seventeen checks cover 70 s to 230 s, still less than 180 s after the diagnosis at 60 s; the
  // next one falls at 240 s.
  for (int tick = 0; tick < 17; ++tick) Check();
  EXPECT_TRUE(probed_.empty());
  EXPECT_EQ(Cause(), "server_tunnel_failed");
  Check();  // 180 s after the first diagnosis
  EXPECT_EQ(Cause(), "server_name_fails");
  // The administrator is looked up only for "server_tunnel_failed", so the new cause leaves it
  // empty.
  EXPECT_EQ(Watch().CurrentDown()->FleetAdmin, "");
  health_ = true;
  Check();
  EXPECT_FALSE(Watch().CurrentDown());
}

TEST_F(WatchFixture, ProtectionOffEndsTheDownPeriodSilentlyAndWithoutAHealthCheck) {
  Check();
  ASSERT_TRUE(Watch().CurrentDown());
  desired_ = "off";
  // The count must not grow, since the tick returns before asking for the health when protection
  // is off.
  const int checks = health_checks_;
  Check();
  EXPECT_FALSE(Watch().CurrentDown());
  EXPECT_EQ(health_checks_, checks);
  desired_ = "on";
  const std::string since = base::FormatRFC3339UTC(clock_.Now());
  Check();
  EXPECT_EQ(Watch().CurrentDown()->Since, since) << "a new down period starts";
}

// One row of the table: what the probes and the host report, then the cause and the switch
// attempts expected from it.
struct CauseCase {
  std::string name;
  std::string current_link;  // of server a
  bool health_error = false;
  Tristate egress = Tristate::True;
  std::map<std::string, coreapi::ProbeResult> probes;  // absent host: the probe call fails
  std::string cause;
  std::vector<std::string> candidates;  // the servers the automatic switch tries
};

// Servers b and c are the others in each row. A host missing from the probes still counts as
// probed but not as answering, so with b refused and c missing, two were probed and none answered.
TEST_F(WatchFixture, TheSevenCausesAndTheirCandidates) {
  const auto answered = Answer(true);
  const auto refused = Answer(false, "refused");
  const CauseCase cases[] = {
      {"health unreadable", Trojan("a.example"), true, Tristate::False, {{"a.example", answered}}, "trelm", {}},
      {"direct path fails", Trojan("a.example"), false, Tristate::False, {{"a.example", answered}},
       "local_network", {}},
      {"no route to the server", Trojan("a.example"), false, Tristate::Unknown,
       {{"a.example", Answer(false, "no_route")}}, "local_network", {}},
      {"name does not resolve: every other server, unprobed", Trojan("a.example"), false, Tristate::True,
       {{"a.example", Answer(false, "dns")}}, "server_name_fails", {"b", "c"}},
      {"server answers, tunnel down", Trojan("a.example"), false, Tristate::True, {{"a.example", answered}},
       "server_tunnel_failed", {"b", "c"}},
      {"refused and nobody else answers", Trojan("a.example"), false, Tristate::True,
       {{"a.example", refused}, {"b.example", refused}}, "no_server_reachable", {}},
      {"refused and another answers", Trojan("a.example"), false, Tristate::True,
       {{"a.example", refused}, {"c.example", answered}}, "server_unreachable", {"c"}},
      {"UDP only and another answers", "hysteria2://pw@a.example:443", false, Tristate::True,
       {{"b.example", answered}}, "server_unreachable", {"b"}},
      {"the probe call fails", Trojan("a.example"), false, Tristate::True, {}, "undetermined", {}},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put("servers:\n    - name: a\n      link: " + c.current_link + "\n    - name: b\n      link: " +
        Trojan("b.example") + "\n    - name: c\n      link: " + Trojan("c.example") + "\ncurrent: a\n");
    AutoSwitch(true);
    // Drops the watch so that no down period, diagnosis time or cooldown carries over from the row
    // before.
    watch_.reset();
    health_ = c.health_error ? base::Result<bool>(base::Fail(base::Error("no answer"))) : base::Result<bool>(false);
    egress_ = c.egress;
    probes_ = c.probes;
    // Entries from the previous row would otherwise show up among this row's candidates.
    switched_.clear();
    // Every switch is rolled back, so each candidate is tried in turn.
    switch_results_.assign(3, Tagged(coreapi::ErrSwitchRolledBack));
    // Seven checks reach 60 s, where the diagnosis and the whole switch attempt happen in one
    // tick.
    for (int tick = 0; tick < 7; ++tick) Check();
    EXPECT_EQ(Cause(), c.cause);
    std::vector<std::string> tried;
    // An entry begins with the server's name and a space, so the cut leaves the name alone.
    for (const std::string& s : switched_) tried.push_back(s.substr(0, s.find(' ')));
    EXPECT_EQ(tried, c.candidates);
    EXPECT_EQ(Current(), "a") << "each rolled-back switch names the old server again";
  }
}

// Both passes reach the same diagnosis at 60 s; the setting alone makes the difference between no
// switch and one.
TEST_F(WatchFixture, AutomaticSwitchingIsOnlyTriedWhenTheSettingSaysSo) {
  probes_["a.example"] = Answer(true);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    if (on) AutoSwitch(true);
    watch_.reset();
    switched_.clear();
    for (int tick = 0; tick < 7; ++tick) Check();
    EXPECT_EQ(switched_.size(), on ? 1u : 0u);
  }
}

// Both switches happen within the tick at 60 s, as a rolled-back candidate does not end the
// attempt.
TEST_F(WatchFixture, ARolledBackCandidateRestoresTheOldServerAndTheNextOneIsTriedInTheSameAttempt) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  switch_results_ = {Tagged(coreapi::ErrSwitchRolledBack), base::Ok()};
  for (int tick = 0; tick < 7; ++tick) Check();
  // The recorded current server shows that the configuration already names the candidate when the
  // Core is asked to switch.
  EXPECT_THAT(switched_, ElementsAre("b " + Trojan("b.example") + " current=b",
                                     "c " + Trojan("c.example") + " current=c"));
  EXPECT_EQ(Current(), "c");
  const auto last = Watch().LastAutoSwitch();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->From, "a");
  EXPECT_EQ(last->To, "c");
  EXPECT_EQ(last->Cause, "server_tunnel_failed");
  guardianapi::Status status;
  Watch().Attach(status);
  // Attach must give the status the same event and record as the watch's own getters.
  EXPECT_EQ(status.LastAutoSwitch, last);
  EXPECT_EQ(status.TunnelDownInfo, Watch().CurrentDown());
}

// After a failed rollback the Core's server is uncertain, so c is not tried and the configuration
// stays on b.
TEST_F(WatchFixture, AnUncertainSwitchFailureStopsAtOnceWithoutRestoring) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  switch_results_ = {Tagged(coreapi::ErrSwitchRollbackFailed)};
  for (int tick = 0; tick < 7; ++tick) Check();
  EXPECT_EQ(switched_.size(), 1u);
  EXPECT_EQ(Current(), "b");
  // The event is recorded only for a switch that was applied.
  EXPECT_FALSE(Watch().LastAutoSwitch());
}

TEST_F(WatchFixture, AfterACountedAttemptTheNextWaitsTenMinutesAcrossDownPeriods) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  switch_results_.assign(10, Tagged(coreapi::ErrSwitchRolledBack));
  for (int tick = 0; tick < 7; ++tick) Check();  // down from 0 s, the attempt at 60 s
  // Two switches, b and c, make up one counted attempt.
  ASSERT_EQ(switched_.size(), 2u);
  health_ = true;
  Check();  // recovered at 70 s
  health_ = false;
  switched_.clear();
  // A new down period from 80 s: diagnosed at 140 s and 320 s, both inside the cooldown.
  for (int tick = 0; tick < 25; ++tick) Check();
  EXPECT_TRUE(switched_.empty());
  // Diagnoses at 500 s (still cooling down) and 680 s (600 s and more after 60 s).
  for (int tick = 0; tick < 36; ++tick) Check();
  // At 500 s only 440 s have passed since the attempt at 60 s; at 680 s it is 620 s, past the 600
  // s cooldown.
  EXPECT_EQ(switched_.size(), 2u);
}

// The change comes from inside the probe, after the tick has read a as current and before the
// attempt reads the configuration again.
TEST_F(WatchFixture, AUserSwitchDuringTheDiagnosisSkipsTheAttemptWithoutCooldown) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  for (int tick = 0; tick < 6; ++tick) Check();
  on_probe_ = [this] { ASSERT_TRUE(setup::SetCurrentServer(config_, "b").has_value()); };
  Check();  // diagnosed at 60 s; the user chose b meanwhile
  EXPECT_EQ(Cause(), "server_tunnel_failed");
  EXPECT_TRUE(switched_.empty());
  EXPECT_EQ(Current(), "b") << "the user's choice stands";
  on_probe_ = nullptr;
  // Names a again, so that the next attempt finds the same current server as its diagnosis.
  Put(Servers({"a", "b", "c"}, "a"));
  // Eighteen checks run from 70 s to 240 s, and the last one diagnoses; a cooldown begun at 60 s
  // would still have blocked the switch there.
  for (int tick = 0; tick < 18; ++tick) Check();  // the next diagnosis, 180 s later
  EXPECT_EQ(switched_.size(), 1u) << "the skipped attempt started no cooldown";
}

// Holds the flag as another switch would. The diagnosis does not need it and still publishes its
// cause.
TEST_F(WatchFixture, ABusySwitchFlagSkipsTheAttemptWithoutCooldown) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  {
    auto held = flag_.TryTake();
    ASSERT_TRUE(held.held());
    for (int tick = 0; tick < 7; ++tick) Check();
  }
  EXPECT_EQ(Cause(), "server_tunnel_failed");
  EXPECT_TRUE(switched_.empty());
  // With the flag free again, the next diagnosis at 240 s switches at once.
  for (int tick = 0; tick < 18; ++tick) Check();
  EXPECT_EQ(switched_.size(), 1u);
}

// The limits apply one after the other: of b to h the first five are probed, all five answer, and
// the first three of those are tried.
TEST_F(WatchFixture, SevenOtherServersProbeOnlyFiveAndTryAtMostThree) {
  Put(Servers({"a", "b", "c", "d", "e", "f", "g", "h"}, "a"));
  AutoSwitch(true);
  probes_["a.example"] = Answer(false, "timeout");
  for (const char* host : {"b.example", "c.example", "d.example", "e.example", "f.example", "g.example",
                           "h.example"}) {
    probes_[host] = Answer(true);
  }
  // Five results are prepared for three expected switches, so the limit has to come from the
  // watch. A failed arm leaves the Core on a, which allows the next candidate.
  switch_results_.assign(5, Tagged(coreapi::ErrSwitchArmFailed));
  for (int tick = 0; tick < 7; ++tick) Check();
  EXPECT_EQ(Cause(), "server_unreachable");
  // Six hosts in all: the current server and the five others, with g and h left out.
  EXPECT_EQ(probed_, (std::set<std::string>{"a.example", "b.example", "c.example", "d.example", "e.example",
                                            "f.example"}));
  std::vector<std::string> tried;
  for (const std::string& s : switched_) tried.push_back(s.substr(0, s.find(' ')));
  EXPECT_THAT(tried, ElementsAre("b", "c", "d"));
  EXPECT_EQ(Current(), "a");
}

// The wanted state turns off during the first switch, so the check at the top of the next round
// stops before c.
TEST_F(WatchFixture, ProtectionTurnedOffWhileCandidatesAreTriedStopsBeforeTheNext) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  switch_results_ = {Tagged(coreapi::ErrSwitchRolledBack)};
  desired_after_switch_ = "off";
  for (int tick = 0; tick < 7; ++tick) Check();
  EXPECT_EQ(switched_.size(), 1u);
  // The restore runs before that check, so the configuration names a again even though the attempt
  // was cut short.
  EXPECT_EQ(Current(), "a");
}

// Each tick takes one health answer, so the eighth is read by the attempt itself, after the
// diagnosis.
TEST_F(WatchFixture, AHealthyRecheckBeforeSwitchingSwitchesNothing) {
  AutoSwitch(true);
  probes_["a.example"] = Answer(true);
  // Seven failed ticks; the re-check inside the attempt finds the tunnel healthy.
  health_queue_.assign(7, base::Result<bool>(false));
  health_queue_.push_back(true);
  for (int tick = 0; tick < 7; ++tick) Check();
  EXPECT_TRUE(switched_.empty());
  EXPECT_EQ(Current(), "a");
}

// Steps as Run takes them: each waits the period the step before returned.
class WatchStepFixture : public WatchFixture {
 protected:
  // Moves the clock by the returned period, so elapsed time follows the watch's own choice of 10 s
  // or 1 s.
  std::chrono::seconds Step() {
    const std::chrono::seconds next = Watch().Step(base::WithClock(base::Context::Background(), clock_));
    clock_.Advance(next);
    return next;
  }
};

// Healthy at 0 s, down at 10 s, still down at 11 s and healthy at 12 s: four health checks and a
// down period of 2 s.
TEST_F(WatchStepFixture, ADownPeriodIsRecheckedEverySecondAndLogsHowLongItLasted) {
  base::LogCapture log;
  health_ = true;
  EXPECT_EQ(Step(), kTunnelWatchEvery) << "healthy: the 10 s step";
  health_ = false;
  EXPECT_EQ(Step(), kTunnelDownRecheckEvery);
  EXPECT_EQ(Step(), kTunnelDownRecheckEvery);
  health_ = true;
  // A recheck that ends the period returns to the 10 s step at once.
  EXPECT_EQ(Step(), kTunnelWatchEvery);
  EXPECT_FALSE(Watch().CurrentDown());
  EXPECT_EQ(health_checks_, 4);
  EXPECT_THAT(log.Messages(), ElementsAre("guardian_tunnel_down_ended after=2s"));
}

// The steps fall at each second from 0 s to 59 s, with a whole check at every tenth; those before
// 60 s must not diagnose.
TEST_F(WatchStepFixture, RechecksLeaveTheDiagnosisToTheWholeCheckAtItsTime) {
  probes_["a.example"] = Answer(true);
  for (int second = 0; second < 60; ++second) {
    Step();
    ASSERT_EQ(Cause(), "") << "second " << second;
  }
  EXPECT_TRUE(probed_.empty());
  Step();  // the whole check 60 s after the first failed one
  EXPECT_EQ(Cause(), "server_tunnel_failed");
  // One health check for each of the 61 steps, whether whole or short.
  EXPECT_EQ(health_checks_, 61);
}

// With 3 s for the time-out and 1 s between steps, checks come every 4 s. Whole checks fall at 12,
// 24, 36, 48 and 60 s, the first step at or past 10 s each time.
TEST_F(WatchStepFixture, RechecksThatWaitOutTheirTimeOutPutOffNoWholeCheck) {
  probes_["a.example"] = Answer(true);
  const base::TimePoint since = clock_.Now();
  Step();
  base::TimePoint checked = since;
  while (Cause().empty()) {
    // Ends the loop with a failure if no cause is ever published.
    ASSERT_LT(clock_.Now() - since, 120s);
    clock_.Advance(3s);  // the Core does not answer: each check waits out its 3 s
    checked = clock_.Now();
    Step();
  }
  EXPECT_EQ(checked - since, 60s) << "diagnosed at the whole check 60 s after the first";
}

// Fields a row leaves out keep their defaults: unknown egress, not UDP only, and no others probed
// or answering.
TEST(TunnelDownClassification, FirstMatchWins) {
  struct Row {
    TunnelDownFacts facts;
    std::string cause;
  };
  // The first row fits two rules and must take the earlier one. The last two differ only in the
  // others: a UDP-only server is called unreachable when another answers and stays undetermined
  // when none was probed.
  const Row rows[] = {
      {{.DirectEgress = Tristate::False, .Answer = "dns"}, "local_network"},
      {{.Answer = "local"}, "local_network"},
      {{.Answer = "dns"}, "server_name_fails"},
      {{.Answer = "answered"}, "server_tunnel_failed"},
      {{.Answer = "unknown"}, "undetermined"},
      {{.Answer = ""}, "undetermined"},
      {{.Answer = "no_answer", .OthersProbed = 2}, "no_server_reachable"},
      {{.Answer = "no_answer"}, "server_unreachable"},
      {{.UDPOnly = true, .OthersProbed = 1, .OthersAnswered = 1}, "server_unreachable"},
      {{.UDPOnly = true}, "undetermined"},
  };
  for (const Row& row : rows) EXPECT_EQ(ClassifyTunnelDown(row.facts), row.cause) << row.facts.Answer;
}

}  // namespace
}  // namespace trelm::guardian
