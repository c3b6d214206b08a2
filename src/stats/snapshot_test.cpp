/*
 * Checks the derived views and the JSON of a snapshot built by hand, with no running Core. Most of
 * the inputs sit right at a threshold, such as 5 failures of 10 against 5 of 11, so a changed
 * limit or comparison shows up at once. The JSON tests compare whole strings, which pins key
 * order, omitted keys and escaping together.
 */
#include "stats/snapshot.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::stats {
namespace {

// An encoding failure is recorded by the EXPECT and then yields an empty string, so the caller's
// comparison fails too instead of reading a missing value.
std::string Json(const Snapshot& snapshot) {
  auto text = base::json::Encode(ToJson(snapshot));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Leaves FailureKinds at its default; the JSON test that needs kinds builds its outcomes directly.
RuleOutcome Outcome(std::string source, std::string rule, std::int64_t attempts, std::int64_t failures) {
  return {.Source = std::move(source), .Rule = std::move(rule), .Attempts = attempts, .Failures = failures};
}

TEST(SnapshotTest, FailingRulesNeedANamedRuleFiveFailuresAndHalfTheAttempts) {
  struct Case {
    RuleOutcome outcome;
    bool failing;
  };
  // In order: exactly half passes; 5 of 11 is under half; 4 of 4 has too few failures; 0 attempts
  // must not be divided by; and an outcome without a rule name is not reported even when it failed
  // on all 10 attempts.
  const Case cases[] = {
      {Outcome("user_proxy", "a", 10, 5), true},
      {Outcome("user_proxy", "a", 11, 5), false},
      {Outcome("user_proxy", "a", 4, 4), false},
      {Outcome("user_proxy", "a", 0, 5), false},
      {Outcome("server", "", 10, 10), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.outcome));
    const Snapshot snapshot{.Rules = {test.outcome}};
    EXPECT_EQ(snapshot.FailingRules().size(), test.failing ? 1u : 0u);
  }
}

TEST(SnapshotTest, FailingRulesComeMostFailuresFirst) {
  // The input is not in the expected order, and "fine" is dropped for its single failure. The rest
  // have 6, 30 and 12 failures, so sorting by count gives many, some, few.
  const Snapshot snapshot{.Rules = {Outcome("a", "few", 10, 6), Outcome("a", "fine", 100, 1),
                                    Outcome("b", "many", 40, 30), Outcome("c", "some", 20, 12)}};
  std::vector<std::string> order;
  for (const RuleOutcome& outcome : snapshot.FailingRules()) order.push_back(outcome.Rule);
  EXPECT_EQ(order, (std::vector<std::string>{"many", "some", "few"}));
}

// Equal failure counts are ordered by source, then rule, whatever order the rules came in.
TEST(SnapshotTest, FailingRulesWithEqualFailuresKeepOneOrder) {
  // a.example leads with 7 failures although its source sorts last. Among the three with 6,
  // "fleet_direct" comes before "user_direct", and within the latter "b.example" comes before
  // "z.example".
  const Snapshot snapshot{.Rules = {Outcome("user_direct", "z.example", 10, 6), Outcome("fleet_direct", "y.example", 10, 6),
                                    Outcome("user_direct", "b.example", 10, 6), Outcome("user_direct", "a.example", 10, 7)}};
  std::vector<std::string> order;
  for (const RuleOutcome& outcome : snapshot.FailingRules()) order.push_back(outcome.Rule);
  EXPECT_EQ(order, (std::vector<std::string>{"a.example", "y.example", "b.example", "z.example"}));
}

TEST(SnapshotTest, ProxyRatio) {
  // Nothing decided must give 0 and not the NaN of 0/0.
  EXPECT_EQ((Snapshot{}.ProxyRatio()), 0.0);
  EXPECT_EQ((Snapshot{.Proxy = 3, .Direct = 1}.ProxyRatio()), 0.75);
  EXPECT_EQ((Snapshot{.Proxy = 0, .Direct = 9}.ProxyRatio()), 0.0);
}

TEST(SnapshotTest, UDPStatsSumTheThreeUDPSourcesWhateverTheRule) {
  // Dedicated is 7 + 1, taken from two rules of one source. Failures is 1 + 2 + 0 + 3 = 6; the 9
  // failures of "user_proxy" stay out, and so do the 50 attempts of "udp_no_change", though its
  // name starts with "udp_" as well.
  const Snapshot snapshot{.Rules = {Outcome("udp_direct_realtime", "", 4, 1), Outcome("udp_no_change", "", 50, 0),
                                    Outcome("udp_proxy", "", 7, 2), Outcome("udp_proxy", "x", 1, 0),
                                    Outcome("udp_proxy_fallback", "", 3, 3), Outcome("user_proxy", "a", 9, 9)}};
  EXPECT_EQ(snapshot.UDPStats(),
            (UDPOutcome{.Dedicated = 8, .Fallback = 3, .DirectRealtime = 4, .Failures = 6}));
}

TEST(SnapshotTest, UDPNotices) {
  // The templates are spelled out again here, so a change of wording in the code has to be made in
  // this test too.
  const std::string fast_lane =
      "the UDP fast lane is not in use: {0} of {1} fell back to the main transport (that UDP server is unhealthy)";
  const std::string failing = "a lot of UDP dials are failing: {0} of {1}";
  struct Case {
    const char* name;
    std::vector<RuleOutcome> rules;
    UDPNoticeParts want;
    std::string notice;
  };
  // The shares at the limits are 5 of 10 (notice), 5 of 11 (none) and 4 of 4 (none, too few). The
  // proxied cases have no failures and the direct realtime cases have no fallbacks, so each notice
  // is tested apart from the other.
  const Case cases[] = {
      {"no UDP outcomes", {Outcome("user_proxy", "a", 10, 10)}, {}, ""},
      {"fallback half of the proxied flows",
       {Outcome("udp_proxy", "", 5, 0), Outcome("udp_proxy_fallback", "", 5, 0)},
       {fast_lane, 5, 10},
       "the UDP fast lane is not in use: 5 of 10 fell back to the main transport (that UDP server is unhealthy)"},
      {"fallback under half", {Outcome("udp_proxy", "", 6, 0), Outcome("udp_proxy_fallback", "", 5, 0)}, {}, ""},
      {"too few fallbacks", {Outcome("udp_proxy_fallback", "", 4, 0)}, {}, ""},
      {"failing direct realtime dials",
       {Outcome("udp_direct_realtime", "", 10, 5)},
       {failing, 5, 10},
       "a lot of UDP dials are failing: 5 of 10"},
      {"failures under half", {Outcome("udp_direct_realtime", "", 11, 5)}, {}, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Snapshot snapshot{.Rules = test.rules};
    EXPECT_EQ(snapshot.UDPNoticeTemplate(), test.want);
    EXPECT_EQ(snapshot.UDPNotice(), test.notice);
  }
}

TEST(SnapshotTest, JsonOfAnIdleCoreHasZerosAndNoRules) {
  // Zero counters are still written; "rules" is the one key left out.
  EXPECT_EQ(Json({}),
            R"({"active":0,"proxy":0,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,)"
            R"("proxy_failed":0,"bytes_up":0,"bytes_down":0})");
}

TEST(SnapshotTest, JsonKeepsKeyOrderOmitsEmptyRuleFieldsAndSortsKinds) {
  const Snapshot snapshot{
      .Active = 2,
      .Proxy = 30,
      .Direct = 12,
      .Blocked = 4,
      .UDPBlocked = 1,
      .DirectFailed = 3,
      .ProxyFailed = 7,
      .Rules = {{.Source = "server", .Attempts = 5, .Failures = 0},
                {.Source = "user_proxy",
                 .Rule = "a<b>&c",
                 .Attempts = 9,
                 .Failures = 7,
                 .FailureKinds = {{"timeout", 4}, {"dns_nxdomain", 2}, {"refused", 1}}}},
      .BytesUp = 123456789012,
      .BytesDown = -1,
  };
  EXPECT_EQ(Json(snapshot),
            R"({"active":2,"proxy":30,"direct":12,"blocked":4,"udp_blocked":1,"direct_failed":3,)"
            R"("proxy_failed":7,"rules":[{"source":"server","attempts":5,"failures":0},)"
            R"({"source":"user_proxy","rule":"a\u003cb\u003e\u0026c","attempts":9,"failures":7,)"
            R"("failure_kinds":{"dns_nxdomain":2,"refused":1,"timeout":4}}],)"
            R"("bytes_up":123456789012,"bytes_down":-1})");
}

TEST(SnapshotTest, EmbeddedFieldsFollowWhatIsAlreadyInTheObject) {
  base::json::Object report;
  // Keys added before and after the call must surround the snapshot's keys at the same level, not
  // in a nested object.
  report.Add("first", true);
  AddSnapshotFields(report, Snapshot{.Proxy = 1});
  report.Add("server", "s");
  auto text = base::json::Encode(report);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"first":true,"active":0,"proxy":1,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,)"
            R"("proxy_failed":0,"bytes_up":0,"bytes_down":0,"server":"s"})");
}

}  // namespace
}  // namespace trelm::stats
