/*
 * Pins the text, order and status of the lines made from hand-built reports. Each report starts as
 * Quiet and gets findings and, where a line takes its number from one, the matching counter;
 * setting only one of the two would give a line without names or no line at all. Most expectations
 * compare the flattened strings from Lines, and some compare the phrases themselves, because equal
 * text does not prove equal nesting.
 */
#include "doctor/rule_review_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"

namespace trelm::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rulereview::Class;

// Risky findings carry the real summary because their line prints it; the other classes get a
// placeholder, which would stand out if it ever reached a line.
rulereview::Finding Of(Class value, std::string rule, std::string kind = "direct", std::string covered_by = {}) {
  return {.Kind = std::move(kind), .Rule = std::move(rule), .Class = value,
          .Summary = value == Class::RiskyDirect ? std::string(rulereview::kRiskyDirectSummary) : "summary",
          .CoveredBy = std::move(covered_by)};
}

// Both classes judged and nothing to say about either.
rulereview::Report Quiet() { return {.BuiltinListChecked = true, .DeadChecked = true}; }

// Flattens a finding to "name status: value [hint]". The brackets are left out for an empty hint,
// so an expectation without them also asserts that there is no hint.
std::vector<std::string> Lines(const rulereview::Report& report) {
  std::vector<std::string> lines;
  for (const Finding& line : RuleReviewLines(report)) {
    lines.push_back(RuleReviewCheckName(line.Key) + " " + line.Status + ": " + line.Value +
                    (line.Hint.empty() ? "" : " [" + line.Hint + "]"));
  }
  return lines;
}

// Each part switches off one of the two checks and leaves the other judged with nothing found, so
// the single line can only come from the skip reason being tested.
TEST(RuleReviewLinesTest, NothingToSayGivesNoLineAndSkipsSayWhy) {
  EXPECT_THAT(RuleReviewLines(Quiet()), IsEmpty());

  rulereview::Report global = Quiet();
  global.BuiltinListChecked = false;
  global.BuiltinSkipReason = "in global mode";
  const std::vector<Finding> lines = RuleReviewLines(global);
  ASSERT_EQ(lines.size(), 1u);
  // Compares the whole struct, so the empty hint is checked both as text and as a phrase.
  EXPECT_EQ(lines[0], (Finding{.Status = "info", .Key = "builtin list check", .Value = "Not checked: in global mode",
                               .Hint = "", .ValuePhrase = Say("Not checked: {0}", "in global mode"),
                               .HintPhrase = {}}));

  rulereview::Report unjudged = Quiet();
  unjudged.DeadChecked = false;
  unjudged.DeadSkipReason = "no history";
  EXPECT_THAT(Lines(unjudged), ElementsAre("rule_dead_rules info: Not checked: no history"));
}

// Four is the smallest count that goes past the three names shown, so the overridden line needs a
// tail while the risky line still has to name every rule.
TEST(RuleReviewLinesTest, FourRiskyRulesAreAllNamedAndQuotedFourOthersShowThreeAndATail) {
  rulereview::Report report = Quiet();
  for (const char* rule : {"a.github.io", "b.pages.dev", "c.vercel.app", "d.netlify.app"}) {
    report.Findings.push_back(Of(Class::RiskyDirect, rule));
    // The last argument fills CoveredBy, which is what puts the arrow and the broader rule after
    // the name.
    report.Findings.push_back(Of(Class::OverriddenByOppositeKind, std::string("x.") + rule, "direct", rule));
  }
  // The overridden line takes its 4 from this counter, whereas the risky line counts its findings.
  report.RiskyCount = report.OverriddenCount = 4;
  const std::vector<Finding> lines = RuleReviewLines(report);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Value, "4 direct rule(s) hit the hazard list: a.github.io、b.pages.dev、c.vercel.app、d.netlify.app — " +
                                std::string(rulereview::kRiskyDirectSummary));
  EXPECT_EQ(lines[0].Hint, "trelm direct rm 'a.github.io' 'b.pages.dev' 'c.vercel.app' 'd.netlify.app'");
  // The summary must arrive as a nested phrase with its own key, not as finished text inside the
  // sentence.
  EXPECT_EQ(lines[0].ValuePhrase.Args[2], PhraseArg::Of(Phrase{.Key = std::string(rulereview::kRiskyDirectSummary)}));
  EXPECT_EQ(RuleReviewCheckName(lines[0].Key), "rule_risky_direct_rule");
  EXPECT_EQ(lines[1].Status, "warn");
  EXPECT_EQ(lines[1].Value,
            "4 direct rule(s) are overridden by a broader proxy rule and have never taken effect: "
            "x.a.github.io ← a.github.io, x.b.pages.dev ← b.pages.dev, x.c.vercel.app ← c.vercel.app and 1 more");
  // Mirrors the way the names are built: the first alone, two pairings on top of it, then the tail
  // with 4 - 3 = 1.
  EXPECT_EQ(lines[1].ValuePhrase,
            Say("{0} direct rule(s) are overridden by a broader proxy rule and have never taken effect: {1}", 4,
                Say("{0} and {1} more",
                    Say("{0}, {1}", Say("{0}, {1}", Say("{0}", "x.a.github.io ← a.github.io"), "x.b.pages.dev ← b.pages.dev"),
                        "x.c.vercel.app ← c.vercel.app"),
                    1)));
}

// Sends the hint through a real shell, which must hand back the same bytes. The rules contain a
// single quote, a command substitution, backticks, a blank, a backslash and a semicolon, all of
// which a shell treats specially when they are unquoted.
TEST(RuleReviewLinesTest, ARiskyHintPastedIntoAShellGivesBackTheRulesUnchanged) {
  rulereview::Report report = Quiet();
  const std::vector<std::string> rules = {"it's.github.io", "$(id).pages.dev", "`x` \\n;.github.io"};
  for (const std::string& rule : rules) report.Findings.push_back(Of(Class::RiskyDirect, rule));
  const std::string hint = RuleReviewLines(report).at(0).Hint;
  ASSERT_TRUE(hint.starts_with("trelm direct rm "));
  // The prefix "trelm direct rm " is 16 characters long, so only the quoted rules remain. printf
  // repeats its format for each argument, giving one rule per line, and %s leaves the backslash in
  // the third rule as it is.
  auto printed = base::RunProcess(base::Context::Background(),
                                  {.path = "/bin/sh", .args = {"-c", "printf '%s\\n' " + hint.substr(16)}});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->output, rules[0] + "\n" + rules[1] + "\n" + rules[2] + "\n");
}

// Runs one report twice with only the version span changed: 1 adds nothing to the dead line, 2
// adds the caveat between the names and the hint.
TEST(RuleReviewLinesTest, RedundantDeadAndVersionLines) {
  rulereview::Report report = Quiet();
  report.Findings = {Of(Class::ShadowedByUserRule, "a.example.com", "direct", "example.com"),
                     Of(Class::Dead, "old.example.org")};
  report.ShadowedByUserCount = report.DeadCount = 1;
  report.DeadVersionsSpanned = 1;
  const std::string hint =
      " [Before deleting, make sure you really no longer visit that domain. To delete: trelm direct rm '<rule>']";
  EXPECT_THAT(Lines(report),
              ElementsAre("rule_redundant_rules info: 1 covered by a broader rule of your own; deleting them changes "
                          "no traffic: a.example.com ← example.com",
                          "rule_dead_rules info: 1 rule(s) have never matched a single connection, cumulatively: "
                          "old.example.org" + hint));
  // The dead line is at index 1 because the redundant line comes before it.
  report.DeadVersionsSpanned = 2;
  EXPECT_EQ(Lines(report)[1], "rule_dead_rules info: 1 rule(s) have never matched a single connection, cumulatively: "
                              "old.example.org (this total spans 2 trelm versions — discount it accordingly)" + hint);
}

// Four findings of one class split by kind into 1, 1 and 2; the empty kind and the unfamiliar one
// share the last line. The fallback line names the source within its own sentence, the others as a
// suffix.
TEST(RuleReviewLinesTest, TheChinaListLinesAfterTheFallbackEachWithItsSource) {
  rulereview::Report report = Quiet();
  report.BuiltinListFallback = true;
  report.BuiltinListSource = "snapshot";
  report.Findings = {Of(Class::ShadowedByBuiltinList, "baidu.com", "direct", "baidu.com"),
                     Of(Class::ShadowedByBuiltinList, "weibo.com", "proxy", "weibo.com"),
                     Of(Class::ShadowedByBuiltinList, "qq.com", "", "qq.com"),
                     Of(Class::ShadowedByBuiltinList, "x.qq.com", "other", "qq.com")};
  // The expected lines show 1, 1 and 2 and not this total, since each group counts its own
  // findings.
  report.ShadowedByBuiltinCount = 4;
  EXPECT_THAT(
      Lines(report),
      ElementsAre("rule_builtin_list_source info: the china-list comparison fell back to the embedded snapshot, not "
                  "the one Core is actually using: snapshot",
                  "rule_covered_by_builtin_list info: 1 already covered by trelm's built-in china list; deleting "
                  "them changes no traffic: baidu.com ← baidu.com (source: snapshot)",
                  "rule_builtin_list_exception info: 1 pull domains that the built-in china list sends direct back "
                  "through the tunnel — an exception in force; deleting them changes traffic: weibo.com ← weibo.com "
                  "(source: snapshot)",
                  "rule_builtin_list_(kind_unknown) info: 2 relate to the built-in china list, but which list they "
                  "live in is unknown — check before changing anything: qq.com ← qq.com, x.qq.com ← qq.com (source: "
                  "snapshot)"));
}

TEST(RuleReviewLinesTest, CheckNamesReplaceOnlyBlanks) {
  EXPECT_EQ(RuleReviewCheckName("builtin list (kind unknown)"), "rule_builtin_list_(kind_unknown)");
  EXPECT_EQ(RuleReviewCheckName("rules never in effect"), "rule_rules_never_in_effect");
}

}  // namespace
}  // namespace trelm::doctor
