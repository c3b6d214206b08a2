/*
 * Pins what the rule review reports: which findings, in what order, with which texts, and how the
 * report travels through JSON. Most tests build an Input, pass it through Judged when dead rules
 * should be judged, run Review and compare one Brief line per finding. Those lines leave the
 * summary out, so summaries are compared separately, as whole strings. The remaining tests cover
 * the day rounding, the class names and the JSON reader directly. The tests share only constants
 * and helpers, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "base/json_writer.h"
#include "rulereview/review.h"

namespace trelm::rulereview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::hours;

// The header exports only the risky summary, so this text and the next are repeated here and must
// change together with the review's wording. Both are also pasted raw into the expected JSON
// below, so neither may hold a character that JSON escapes, such as a double quote.
constexpr std::string_view kShadowedSummary =
    "already covered by a broader rule of your own; deleting it will not change where any traffic goes.";
constexpr std::string_view kDeadSummary =
    "never matched once, cumulatively: this rule may no longer be needed (before deleting, make sure you really no "
    "longer visit that domain)";

// If encoding fails, the error message is returned in place of the JSON, so the comparison fails
// and prints the reason.
std::string Encoded(const Report& report) {
  auto text = base::json::Encode(base::json::Value(ToJson(report)));
  return text ? *text : text.error().message();
}

// The kind is fixed because only direct rules can be risky, and CoveredBy stays empty because no
// other rule is involved.
Finding Risky(const std::string& rule) {
  return Finding{.Kind = "direct", .Rule = rule, .Class = Class::RiskyDirect, .Summary = std::string(kRiskyDirectSummary)};
}

// What a finding says, without its summary.
std::string Brief(const Finding& finding) {
  std::string text = finding.Kind + " " + std::string(String(finding.Class)) + " " + finding.Rule;
  // The arrow appears only when a covering rule is named, so an expected line without one also
  // asserts that CoveredBy is empty.
  if (!finding.CoveredBy.empty()) text += " <- " + finding.CoveredBy;
  return text;
}

// Keeps the order of the report, so an ElementsAre over the result checks the order of findings as
// well as their content.
std::vector<std::string> Briefs(const Report& report) {
  std::vector<std::string> briefs;
  for (const Finding& finding : report.Findings) briefs.push_back(Brief(finding));
  return briefs;
}

// A history long and busy enough for dead rules to be judged.
Input Judged(Input input, RuleHistory history) {
  // Assigning makes the optional hold a value even when the map is empty. An empty history means
  // that no rule ever matched, whereas an absent one means that dead rules cannot be judged.
  input.History = std::move(history);
  // Uptime and decisions sit exactly on the minimum, 14 days and 20,000, so raising either bound
  // in the review removes the dead findings from each test that uses this helper.
  input.HistoryUptime = hours(14 * 24);
  input.HistoryDecisions = 20000;
  return input;
}

// The blank entry, the block and both addresses, one with a zone, are no domain rules, and "*."
// normalises to nothing. The proxy list holds a github.io name to show that the risky check leaves
// proxy rules alone.
TEST(ReviewTest, RiskyDirectRulesOncePerNormalisedFormInOrder) {
  Report report = Review({
      .Direct = {"  ", "10.0.0.0/8", "2001:db8::1", "fe80::1%en0", "Bucket.OSS-cn-hangzhou.aliyuncs.com.",
                 "example.com", "*.bucket.oss-cn-hangzhou.aliyuncs.com", "x.github.io", "X.GITHUB.IO", "*.",
                 "amazonaws.com"},
      .Proxy = {"proxied.github.io"},
  });
  // Eleven entries give three findings. The "*.bucket" entry and "X.GITHUB.IO" repeat earlier
  // rules once normalised, so the first spelling is reported, with its capitals and trailing dot.
  // The bare platform name amazonaws.com is risky too, not only names below it.
  EXPECT_THAT(Briefs(report), ElementsAre("direct risky_direct Bucket.OSS-cn-hangzhou.aliyuncs.com.",
                                          "direct risky_direct x.github.io", "direct risky_direct amazonaws.com"));
  EXPECT_EQ(report.Findings[0], Risky("Bucket.OSS-cn-hangzhou.aliyuncs.com."));
  EXPECT_EQ(report.RiskyCount, 3);
}

TEST(ReviewTest, EmptyInputSaysWhyNeitherHistoryClassRan) {
  Report report = Review({});
  EXPECT_THAT(report.Findings, IsEmpty());
  // The whole report is compared, so the counts must also be zero and both checked flags false.
  // The input gives no skip reasons of its own, which is why the built-in ones appear.
  EXPECT_EQ(report, (Report{.BuiltinSkipReason = "the built-in china list was not available, so this class was not "
                                                 "compared",
                            .DeadSkipReason = "no cross-restart per-rule counters are available"}));
}

// One input triggers all five classes, and a rule may appear under several: x.github.io is both
// risky and dead, baidu.com is both on the China list and dead.
TEST(ReviewTest, FindingsOfEveryClassInOrderWithWhatCoversThem) {
  // History keys are spelled differently from the rules on purpose: "EXAMPLE.com" counts for
  // "Example.com", and "a.example.com." for "a.example.com". The nine attempts on x.github.io
  // belong to user_proxy, so the direct rule of that name stays dead.
  Input input = Judged(
      {
          .Direct = {"Example.com", "*.example.com.", "a.example.com", "x.y.a.example.com", "10.1.0.0/16",
                     "b.proxied.org", "baidu.com", "x.github.io", "shop.qq.com"},
          .Proxy = {"*.proxied.org", "video.proxied.org", "::1", "weibo.com", "news.sina.com.cn"},
          .China = route::NewDomainSet({"# comment", "Baidu.com", "qq.com", "*.sina.com.cn"}),
          .ChinaSource = "the Core's list",
      },
      {{{"user_direct", "EXAMPLE.com"}, {3, 1}},
       {{"user_direct", "a.example.com."}, {1, 0}},
       {{"user_direct", "baidu.com"}, {0, 0}},
       {{"user_proxy", "x.github.io"}, {9, 0}},
       {{"user_proxy", "*.proxied.org"}, {5, 0}},
       {{"user_proxy", "weibo.com"}, {2, 0}},
       {{"user_proxy", "news.sina.com.cn"}, {1, 0}}});
  Report report = Review(input);
  // The nearest covering rule is named: x.y.a.example.com points to a.example.com, not to
  // Example.com. "*.example.com." has no line because it equals Example.com after normalising.
  // Each covering rule is shown as its own list spells it, so "Baidu.com" keeps its capital.
  EXPECT_THAT(Briefs(report), ElementsAre("direct risky_direct x.github.io",
                                          "direct shadowed_by_user_rule a.example.com <- Example.com",
                                          "direct shadowed_by_user_rule x.y.a.example.com <- a.example.com",
                                          "proxy shadowed_by_user_rule video.proxied.org <- *.proxied.org",
                                          "direct overridden_by_opposite_kind b.proxied.org <- *.proxied.org",
                                          "direct shadowed_by_builtin_list baidu.com <- Baidu.com",
                                          "direct shadowed_by_builtin_list shop.qq.com <- qq.com",
                                          "proxy shadowed_by_builtin_list news.sina.com.cn <- *.sina.com.cn",
                                          "direct dead x.y.a.example.com", "direct dead b.proxied.org",
                                          "direct dead baidu.com", "direct dead x.github.io", "direct dead shop.qq.com",
                                          "proxy dead video.proxied.org"));
  EXPECT_EQ(report.Findings[1].Summary, kShadowedSummary);
  EXPECT_EQ(report.Findings[4].Summary,
            "overridden by a broader rule in the proxy list and has never taken effect — trelm checks proxy before "
            "direct, and there is no \"more specific wins\" rule. To make it work, narrow or delete the rule that "
            "shadows it.");
  EXPECT_EQ(report.Findings[5].Summary, "already on trelm's built-in china direct list; this hand-written rule adds nothing.");
  // A proxy rule on the China list gets a different summary from a direct one, because it changes
  // the route while the direct one repeats it.
  EXPECT_EQ(report.Findings[7].Summary,
            "the built-in china list sends this direct, and your rule pulls it back through the tunnel — an exception "
            "in force, not a duplicate.");
  EXPECT_EQ(report.Findings[8].Summary, kDeadSummary);
  // The five counts add up to the fourteen findings listed above: 1 + 3 + 1 + 3 + 6.
  EXPECT_EQ(std::tuple(report.RiskyCount, report.ShadowedByUserCount, report.OverriddenCount,
                       report.ShadowedByBuiltinCount, report.DeadCount),
            std::tuple(1, 3, 1, 3, 6));
  EXPECT_TRUE(report.BuiltinListChecked);
  EXPECT_EQ(report.BuiltinListSource, "the Core's list");
  EXPECT_TRUE(report.DeadChecked);
  EXPECT_EQ(report.DeadSkipReason, "");
}

// The China list is supplied and would match baidu.com, so only the global flag can suppress that
// finding. The dead rule check has to run regardless.
TEST(ReviewTest, GlobalModeSkipsOnlyTheChinaComparison) {
  Input input = Judged({.Direct = {"baidu.com"}, .GlobalProxy = true, .China = route::NewDomainSet({"baidu.com"}),
                        .ChinaSource = "list", .ChinaFallback = true},
                       {});
  input.HistoryVersions = 2;
  Report report = Review(input);
  EXPECT_THAT(Briefs(report), ElementsAre("direct dead baidu.com"));
  EXPECT_FALSE(report.BuiltinListChecked);
  EXPECT_EQ(report.BuiltinSkipReason,
            "in global mode the built-in china list does not apply at all, so this class was not compared");
  // The input sets both the source and the fallback flag, but the report leaves them unset when no
  // comparison took place.
  EXPECT_EQ(report.BuiltinListSource, "");
  EXPECT_FALSE(report.BuiltinListFallback);
  EXPECT_EQ(report.DeadVersionsSpanned, 2);
}

TEST(ReviewTest, TheDeadRuleGateAndItsReasons) {
  struct Case {
    std::string name;
    Input input;
    bool checked;
    std::string reason;
  };
  // Each input holds one rule and an empty history, so the rule is dead as soon as the gate opens.
  const auto with = [](hours uptime, std::int64_t decisions, bool overflowed = false) {
    return Input{.Direct = {"a.com"}, .History = RuleHistory{}, .HistoryUptime = uptime, .HistoryDecisions = decisions,
                 .HistoryVersions = 3, .HistoryOverflowed = overflowed};
  };
  // Each refused case built by the helper breaks one condition and meets the others: the
  // overflowed one has 30 days and 90,000 decisions, yet is still not judged. The 36 hours case
  // shows the cut in the text, where a day and a half reads "1 days".
  const std::vector<Case> cases = {
      {"no history, own reason", {.HistorySkipReason = "Core stopped"}, false, "Core stopped"},
      {"overflowed", with(hours(24 * 30), 90000, true), false,
       "the per-rule tracking table overflowed at some point, so \"no record\" and \"never matched\" are "
       "indistinguishable; this class is not judged"},
      {"13 days", with(hours(13 * 24), 30000), false,
       "13 days of cumulative uptime, short of 14 days — not enough to conclude anything here yet"},
      {"36 hours", with(hours(36), 30000), false,
       "1 days of cumulative uptime, short of 14 days — not enough to conclude anything here yet"},
      {"19,999 decisions", with(hours(20 * 24), 19999), false,
       "19999 cumulative decisions, short of 20000 — not enough to conclude anything here yet"},
      {"exactly at both bounds", with(hours(14 * 24), 20000), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report = Review(c.input);
    EXPECT_EQ(report.DeadChecked, c.checked);
    EXPECT_EQ(report.DeadSkipReason, c.reason);
    EXPECT_EQ(report.DeadCount, c.checked ? 1 : 0);
    // The number of versions is passed on even when the class was not judged.
    EXPECT_EQ(report.DeadVersionsSpanned, c.input.HistoryVersions);
  }
}

// 36 hours is 1.5 days and gives 1; ten and a half hours is under a day, so it is told in hours
// and gives 10. The 1,209,600 seconds are 14 times 86,400, with nothing left to cut.
TEST(ReviewTest, RoundDaysCutsTowardZero) {
  EXPECT_EQ(roundDays(hours(36)), "1 days");
  EXPECT_EQ(roundDays(hours(10) + std::chrono::minutes(30)), "10 hours");
  EXPECT_EQ(roundDays(std::chrono::seconds(1209600)), "14 days");
  EXPECT_EQ(roundDays(std::chrono::seconds(59)), "0 hours");
}

// The two spellings of a.com add up to two attempts, so that rule is alive. Direct b.com has a
// record with zero attempts, which counts as never matched, and the four attempts of the proxy
// rule b.com do not help it. The seven attempts under an empty rule name revive nothing.
TEST(ReviewTest, DeadRulesSumAttemptsUnderTheNormalisedRuleOfTheirOwnSource) {
  Report report = Review(Judged({.Direct = {"a.com", "b.com", "c.com"}, .Proxy = {"b.com"}},
                                {{{"user_direct", "A.com"}, {1, 1}},
                                 {{"user_direct", "a.com."}, {1, 0}},
                                 {{"user_direct", "b.com"}, {0, 0}},
                                 {{"user_direct", ""}, {7, 0}},
                                 {{"user_proxy", "c.com"}, {4, 0}},
                                 {{"user_proxy", "b.com"}, {4, 0}}}));
  // An equal proxy rule overrides a direct one just as a broader one does, hence b.com covered by
  // b.com.
  EXPECT_THAT(Briefs(report), ElementsAre("direct overridden_by_opposite_kind b.com <- b.com", "direct dead b.com",
                                          "direct dead c.com"));
}

TEST(ReviewTest, ClassNamesBothWays) {
  const std::vector<std::pair<Class, std::string_view>> names = {
      {Class::RiskyDirect, "risky_direct"},
      {Class::ShadowedByUserRule, "shadowed_by_user_rule"},
      {Class::OverriddenByOppositeKind, "overridden_by_opposite_kind"},
      {Class::ShadowedByBuiltinList, "shadowed_by_builtin_list"},
      {Class::Dead, "dead"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(String(value), name);
    EXPECT_EQ(ClassNamed(name), value);
  }
  // Class has a fixed underlying type, so 9 is a valid value to hold even though no enumerator has
  // it.
  EXPECT_EQ(String(static_cast<Class>(9)), "risky_direct");
  EXPECT_EQ(ClassNamed("no such class"), Class::RiskyDirect);
}

TEST(ReviewJsonTest, WritesKeysInOrderAndReadsItBack) {
  // The China set is present but empty, so the comparison still counts as made and its source and
  // fallback flag are written.
  Report report = Review(Judged({.Direct = {"a.com", "x.a.com"}, .China = route::NewDomainSet({}),
                                 .ChinaSource = "snapshot", .ChinaFallback = true},
                                {{{"user_direct", "a.com"}, {1, 0}}}));
  report.DeadVersionsSpanned = 2;
  EXPECT_EQ(Encoded(report),
            R"({"findings":[{"kind":"direct","rule":"x.a.com","class":"shadowed_by_user_rule","summary":")" +
                std::string(kShadowedSummary) +
                R"(","covered_by":"a.com"},{"kind":"direct","rule":"x.a.com","class":"dead","summary":")" +
                std::string(kDeadSummary) +
                R"("}],"risky_count":0,"shadowed_by_user_count":1,"overridden_count":0,"shadowed_by_builtin_count":0,)"
                R"("builtin_list_checked":true,"builtin_list_source":"snapshot","dead_count":1,"dead_checked":true,)"
                R"("dead_versions_spanned":2,"builtin_list_fallback":true})");
  auto back = ParseReport(Encoded(report));
  ASSERT_TRUE(back) << back.error().message();
  // Keys left out of the JSON, such as covered_by on the dead finding, must read back as the
  // defaults for the reports to be equal.
  EXPECT_EQ(*back, report);

  // Counts and checked flags are written even when zero or false, while empty findings, empty
  // texts, a zero version span and a false fallback flag are omitted.
  EXPECT_EQ(Encoded(Report{}),
            R"({"risky_count":0,"shadowed_by_user_count":0,"overridden_count":0,"shadowed_by_builtin_count":0,)"
            R"("builtin_list_checked":false,"dead_count":0,"dead_checked":false})");
}

// A reader meeting a class name it does not know keeps the finding as risky, but a number in that
// place fails the whole report.
TEST(ReviewJsonTest, AnUnknownClassNameIsRiskyAndANonStringClassIsRefused) {
  auto report = ParseReport(R"({"findings":[{"kind":"direct","rule":"a","class":"risky_direct"},)"
                            R"({"kind":"direct","rule":"b","class":"new_kind"}]})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Findings[0].Class, Class::RiskyDirect);
  EXPECT_EQ(report->Findings[1].Class, Class::RiskyDirect);
  EXPECT_FALSE(ParseReport(R"({"findings":[{"kind":"direct","rule":"a","class":3}]})"));
}

}  // namespace
}  // namespace trelm::rulereview
