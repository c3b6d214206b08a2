/*
 * Feeds hand-built status reports to the doctor's traffic checks and compares the check names,
 * statuses and sentences that come back. Most tests wrap a report in a fact and go through
 * TrafficChecks, while the background worker phrases and the slow tunnel check are called
 * directly. Expected texts are written out in full, so a changed wording in the checks has to be
 * changed here as well.
 */
#include "doctor/traffic_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::doctor {
namespace {

using ::testing::ElementsAre;
using tristate::Tristate;

std::vector<std::string> Names(const std::vector<Check>& checks) {
  std::vector<std::string> names;
  for (const Check& check : checks) names.push_back(check.Name);
  return names;
}

// Failures are part of the attempts, so 8 and 7 mean that seven of eight tries failed.
stats::RuleOutcome Rule(std::string rule, std::int64_t attempts, std::int64_t failures, std::string source = "user_direct") {
  return {.Source = std::move(source), .Rule = std::move(rule), .Attempts = attempts, .Failures = failures,
          .FailureKinds = {}};
}

// Egress defaults to Unknown because that value adds no direct_egress line, which keeps the
// expected lists short in tests about something else.
TrafficFact Fact(stats::Report report, Tristate egress = Tristate::Unknown) {
  return {.Report = std::move(report), .Err = "", .DirectEgress = egress};
}

// No fact at all and a fact with an error both give a single check, but with different texts:
// nobody asked, or the question failed.
TEST(TrafficChecks, MissingOrFailedReports) {
  const std::vector<Check> none = TrafficChecks(std::nullopt);
  ASSERT_EQ(none.size(), 1U);
  EXPECT_EQ(none[0].Status, kNotChecked);
  EXPECT_EQ(none[0].Detail,
            "This path did not collect traffic outcomes, so nothing below says anything about rule failures");
  // Only Err is set; the default report beside it must not produce further checks.
  TrafficFact failed;
  failed.Err = "dial unix /var/run/trelm/core.sock: connect: connection refused";
  const std::vector<Check> unreachable = TrafficChecks(failed);
  ASSERT_EQ(unreachable.size(), 1U);
  EXPECT_EQ(unreachable[0].Detail,
            "Could not ask trelm (is it running?): dial unix /var/run/trelm/core.sock: connect: connection refused");
  EXPECT_EQ(unreachable[0].Hint, "trelm up");
}

// The rules go in as b, a, c and must come out as a, b, c. The two with 7 failures precede the one
// with 5, and their equal source leaves the rule text to break the tie.
TEST(TrafficChecks, FailingRulesFailAndNameEachRuleWithItsRoundedShare) {
  stats::Report report;
  report.Direct = 40;
  report.DirectFailed = 21;
  report.Proxy = 7;
  report.ConfigPath = "/etc/trelm/config.yaml";
  // 5 of 8 is 62.5 % (to 62), 7 of 8 is 87.5 % (to 88); b and a tie on failures and keep source, then rule order.
  report.Rules = {Rule("b.example", 8, 7, "user_direct"), Rule("a.example", 8, 7, "user_direct"),
                  Rule("c.example", 8, 5, "fleet_direct"), Rule("", 100, 90, "default")};
  // The entry of source default with no rule text fails 90 of 100 and still must not be listed, so
  // the expected detail names three rules only.
  const std::vector<Check> checks = TrafficChecks(Fact(report));
  ASSERT_THAT(Names(checks), ElementsAre("traffic_outcomes", "traffic_failing_rules"));
  EXPECT_EQ(checks[0].Status, kFail);
  // These totals come from the report's own counters, not from adding up the rules: the rules hold
  // 109 failures together, the line says 21.
  EXPECT_EQ(checks[0].Detail, "direct 40 (21 failed) · proxy 7 (0 failed)");
  EXPECT_EQ(checks[1].Detail,
            "these rules are failing: a.example: 7 of 8 failed (88%); b.example: 7 of 8 failed (88%); c.example: 5 of "
            "8 failed (62%)");
  EXPECT_EQ(checks[1].Hint, "That path is dead; edit the rules in /etc/trelm/config.yaml, then trelm down && trelm up");
  // The list phrase has two slots for three rules, so one slot must carry two of them.
  EXPECT_EQ(checks[1].DetailPhrase->Args[0].Nested->Key, "{0}; {1}");
}

// Ties separate this rounding from rounding half up: 62.5 gives 62 and 82.5 gives 82, where half
// up would give 63 and 83. 83.5 goes up to 84 because 84 is the even neighbour.
TEST(TrafficChecks, AnExactHalfRoundsToTheEvenPercent) {
  struct Case {
    std::int64_t attempts;
    std::int64_t failures;
    std::string percent;
  };
  // 0.5 % steps: 5/8 = 62.5 -> 62, 13/8 of 200... 9/16 = 56.25 -> 56, 10/16 = 62.5 -> 62, 11/16 = 68.75 -> 69,
  // 15/8 is over 100 and never failing; 6/8 = 75, 165/200 = 82.5 -> 82, 167/200 = 83.5 -> 84.
  const std::vector<Case> cases = {{8, 5, "62"}, {16, 9, "56"}, {16, 11, "69"}, {8, 6, "75"},
                                   {200, 165, "82"}, {200, 167, "84"}, {10, 10, "100"}};
  for (const Case& c : cases) {
    stats::Report report;
    report.Rules = {Rule("x.example", c.attempts, c.failures)};
    const std::vector<Check> checks = TrafficChecks(Fact(report));
    // The size must hold before checks[1] is read. It also shows that 9 failures of 16, the lowest
    // share in the table, already count as a failing rule.
    ASSERT_EQ(checks.size(), 2U) << c.failures << "/" << c.attempts;
    EXPECT_THAT(checks[1].Detail, testing::EndsWith("(" + c.percent + "%)")) << c.failures << "/" << c.attempts;
  }
}

// When direct egress is known to be gone, editing rules cannot help, so the rule's hint is
// replaced by the one about reinstalling routes.
TEST(TrafficChecks, DirectEgressFalseAddsItsLineAndChangesTheHint) {
  stats::Report report;
  report.Rules = {Rule("x.example", 10, 10)};
  const std::string dialer =
      "Not your rules: trelm's own direct dialer cannot get out, so every direct rule will fail. Reinstall the "
      "routes: trelm down && trelm up";
  const std::vector<Check> gone = TrafficChecks(Fact(report, Tristate::False));
  ASSERT_THAT(Names(gone), ElementsAre("traffic_outcomes", "traffic_failing_rules", "direct_egress"));
  EXPECT_EQ(gone[1].Hint, dialer);
  EXPECT_EQ(gone[2].Detail, "trelm cannot reach the internet directly (its direct route is gone)");
  EXPECT_EQ(gone[2].Hint, dialer);
  // Unknown is no proof of a lost route: the extra line disappears and the hint goes back to
  // editing the rules.
  const std::vector<Check> unknown = TrafficChecks(Fact(report, Tristate::Unknown));
  EXPECT_THAT(Names(unknown), ElementsAre("traffic_outcomes", "traffic_failing_rules"));
  // ConfigPath is empty here, so the hint says "the config file" instead of naming a path.
  EXPECT_EQ(unknown[1].Hint, "That path is dead; edit the rules in the config file, then trelm down && trelm up");
}

// Neither rule has a failure, so no failing rule can raise the outcome to fail and the notice
// alone sets it to warn.
TEST(TrafficChecks, AUDPNoticeAloneWarns) {
  stats::Report report;
  report.Rules = {Rule("", 10, 0, "udp_proxy_fallback"), Rule("", 2, 0, "udp_proxy")};
  const std::vector<Check> checks = TrafficChecks(Fact(report));
  ASSERT_THAT(Names(checks), ElementsAre("traffic_outcomes", "udp_traffic"));
  EXPECT_EQ(checks[0].Status, kWarn);
  EXPECT_EQ(checks[1].Status, kWarn);
  // Compared with the report's own notice rather than a literal, so the sentence can change there
  // without touching this test.
  EXPECT_EQ(checks[1].Detail, report.UDPNotice());
  EXPECT_EQ(checks[1].DetailPhrase->Args.size(), 2U);
  EXPECT_EQ(checks[1].Hint, "");
}

// The hint must stay word for word what BackgroundWorkerPhrases recognises, since a test below
// expects it back as a phrase key.
stats::Warning StoppedWorkers(std::string detail, std::vector<std::string> workers) {
  stats::Warning warning;
  warning.Name = "background_worker_stopped";
  warning.Severity = "warn";
  warning.Detail = std::move(detail);
  warning.Hint =
      "turn protection off and on again to restart it (trelm down, then trelm up); the error and its stack are in "
      "the trelm log";
  warning.Workers = std::move(workers);
  return warning;
}

TEST(BackgroundWorkerPhrases, APhraseOnlyWhenItRendersAsTheCoreWroteIt) {
  const std::string core_detail =
      "a background task stopped after an internal error: mutation-engine (switching servers does not work); "
      "custom-task";
  auto [detail, hint] = BackgroundWorkerPhrases(StoppedWorkers(core_detail, {"mutation-engine", "custom-task"}));
  EXPECT_EQ(detail.Key, "a background task stopped after an internal error: {0}");
  EXPECT_EQ(detail.String(), core_detail);
  // This worker has no explanation in brackets, so its name stands alone as plain text.
  EXPECT_EQ(detail.Args[0].Nested->Args[1].Text, "custom-task");
  EXPECT_EQ(hint.Key, StoppedWorkers("", {}).Hint);
  std::string off_by_one = core_detail;
  // One altered character is enough: the phrase would render differently from the given detail, so
  // the whole text comes back raw.
  off_by_one.back() = 'X';
  auto [raw, raw_hint] = BackgroundWorkerPhrases(StoppedWorkers(off_by_one, {"mutation-engine", "custom-task"}));
  EXPECT_EQ(raw, Raw(off_by_one));
  // Only the second of the pair is compared: a hint that differs from the known sentence is passed
  // on as it was written.
  stats::Warning changed_hint = StoppedWorkers(core_detail, {"mutation-engine"});
  changed_hint.Hint = "restart it";
  EXPECT_EQ(BackgroundWorkerPhrases(changed_hint).second, Raw("restart it"));
}

// The second warning is dropped, not joined to the first. "first" does not match the known
// sentence, so it appears unchanged.
TEST(TrafficChecks, TwoStoppedWorkerWarningsGiveOneLineFromTheFirst) {
  stats::Report report;
  report.Warnings = {StoppedWorkers("first", {}), StoppedWorkers("second", {})};
  const std::vector<Check> checks = TrafficChecks(Fact(report));
  ASSERT_THAT(Names(checks), ElementsAre("traffic_outcomes", "background_workers"));
  EXPECT_EQ(checks[1].Detail, "first");
  EXPECT_EQ(checks[1].Status, kWarn);
}

// A verdict needs enough evidence, either 24 samples or a span of 120 s in these cases, and then
// either slow round trips or failed checks.
TEST(SlowTunnelCheck, EachCaseOfTheThresholds) {
  auto report = [](std::vector<std::int64_t> samples, std::int64_t span) {
    stats::Report r;
    r.TunnelHealthy = true;
    r.LatencyRecentMS = std::move(samples);
    r.LatencyRecentSpanS = span;
    return r;
  };
  EXPECT_FALSE(SlowTunnelCheck(report(std::vector<std::int64_t>(24, 200), 0)));
  std::vector<std::int64_t> five_failed(24, 200);
  // A sample of -1 is a failed check. The other 19 stay at 200 ms, so the failures alone bring the
  // verdict.
  std::fill(five_failed.begin(), five_failed.begin() + 5, -1);
  auto failing = SlowTunnelCheck(report(five_failed, 0));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->Name, "tunnel_speed");
  // The span passed was 0, yet the text says 2 minutes.
  EXPECT_EQ(failing->Detail,
            "the tunnel is up but slow: a typical round trip to the server takes 0.2 s, and 5 of 24 checks failed, "
            "over the last 2 minutes");
  EXPECT_EQ(failing->Hint,
            "this is the server or the network between you and it, not this device; if it lasts, switch to another "
            "server or check the server's own network");
  // Just short of either kind of evidence: 119 s with 5 samples, then 23 samples with no span.
  // Even 3000 ms round trips give no verdict.
  EXPECT_FALSE(SlowTunnelCheck(report(std::vector<std::int64_t>(5, 3000), 119)));
  EXPECT_FALSE(SlowTunnelCheck(report(std::vector<std::int64_t>(23, 3000), 0)));
  // Sorted, the middle of the five is 1500 ms, shown as 1.5 s; a value exactly on the limit
  // already counts as slow.
  auto slow = SlowTunnelCheck(report({1000, 1500, 1500, 2000, 1500}, 120));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->Detail,
            "the tunnel is up but slow: a typical round trip to the server takes 1.5 s, and 0 of 5 checks failed, "
            "over the last 2 minutes");
  // Even count: the upper middle value (1500 of 1000, 1400, 1500, 1600 ... sorted).
  EXPECT_TRUE(SlowTunnelCheck(report({1000, 1400, 1500, 1600, 1400, 1700}, 600)));
  // Sorted this is 1000, 1300, 1400, 1400, 1499, 1600, so the upper middle value is 1400 and stays
  // under the limit.
  EXPECT_FALSE(SlowTunnelCheck(report({1000, 1400, 1499, 1600, 1400, 1300}, 600)));
  // With no successful sample there is no typical time to quote, so the sentence changes. 121 s is
  // rounded up to 3 minutes.
  auto dead = SlowTunnelCheck(report(std::vector<std::int64_t>(5, -1), 121));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->Detail,
            "the tunnel is up but slow: its health checks keep failing, and 5 of 5 checks failed, over the last 3 "
            "minutes");
  // Thirty failed checks would be plenty of evidence, but a tunnel that is not healthy is not
  // called slow.
  stats::Report unhealthy = report(std::vector<std::int64_t>(30, -1), 0);
  unhealthy.TunnelHealthy = false;
  EXPECT_FALSE(SlowTunnelCheck(unhealthy));
}

}  // namespace
}  // namespace trelm::doctor
