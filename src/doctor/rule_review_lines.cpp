/*
 * Condenses a rule review into a few labelled findings, each with a status, a value and perhaps a
 * hint. RuleReviewLines fixes the order: risky rules, overridden rules, redundant rules, dead
 * rules, then the built-in list. For the overridden, redundant and dead lines the number comes
 * from a counter in the report and the names from filtering its findings; the risky and built-in
 * list lines count the findings themselves.
 */
#include "doctor/rule_review_lines.h"

#include <algorithm>
#include <optional>

#include "base/shell_word.h"
#include "base/strings.h"

namespace trelm::doctor {
namespace {

using rulereview::Class;

constexpr std::size_t kNamesShown = 3;

// Braced initializers are evaluated from left to right, so both String() calls run before the
// phrases are moved away. Putting a moved member ahead of its rendered text would render a
// moved-from phrase.
Finding finding(std::string_view status, std::string_view key, Phrase value, Phrase hint) {
  return Finding{.Status = std::string(status), .Key = std::string(key), .Value = value.String(),
                 .Hint = hint.Empty() ? std::string() : hint.String(), .ValuePhrase = std::move(value),
                 .HintPhrase = std::move(hint)};
}

// Works from the matching findings alone and gives nullopt when there are none. The plain names go
// into the sentence and the quoted ones into the command.
std::optional<Finding> riskyRuleFinding(const rulereview::Report& report) {
  std::vector<std::string> rules;
  std::vector<std::string> words;
  std::string summary;
  for (const rulereview::Finding& found : report.Findings) {
    if (String(found.Class) != String(Class::RiskyDirect)) continue;
    // The sentence has room for one summary, so the first risky finding speaks for the others.
    if (rules.empty()) summary = found.Summary;
    rules.push_back(found.Rule);
    words.push_back(base::ShellWord(found.Rule));
  }
  if (rules.empty()) return std::nullopt;
  // Each rule one shell word: the hint is pasted into a shell, and a rule is outside text.
  return finding("warn", "risky direct rule",
                 Say("{0} direct rule(s) hit the hazard list: {1} — {2}", rules.size(), base::JoinStrings(rules, "、"),
                     Say(summary)),
                 Say("trelm direct rm {0}", base::JoinStrings(words, " ")));
}

// Names the first three findings and counts the rest of total in a tail: four findings and a total
// of 4 end in "and 1 more". The total is the caller's, so the tail also counts rules that have no
// finding in the list.
Phrase ruleNames(const std::vector<const rulereview::Finding*>& findings, std::size_t total) {
  Phrase names;
  std::size_t shown = 0;
  for (const rulereview::Finding* found : findings) {
    if (shown == kNamesShown) break;
    const std::string name = found->CoveredBy.empty() ? found->Rule : found->Rule + " ← " + found->CoveredBy;
    // The list grows by nesting: after two names it is "{0}, {1}" of the phrase for the first name
    // and the second name as text.
    names = shown == 0 ? (name.empty() ? Phrase{} : Say("{0}", name)) : Say("{0}, {1}", std::move(names), name);
    ++shown;
  }
  // Both numbers are unsigned; this test also keeps the subtraction from wrapping when total is
  // smaller than the names shown.
  if (shown < total) names = Say("{0} and {1} more", std::move(names), total - shown);
  return names;
}

// Keeps the order of the review. The pointers lead into report.Findings, so the report must
// outlive the result and its findings must not be added to or removed meanwhile.
template <typename Keep>
std::vector<const rulereview::Finding*> Select(const rulereview::Report& report, Keep keep) {
  std::vector<const rulereview::Finding*> kept;
  for (const rulereview::Finding& found : report.Findings) {
    if (keep(found)) kept.push_back(&found);
  }
  return kept;
}

Phrase namesOfClass(const rulereview::Report& report, Class value, std::size_t total) {
  return ruleNames(Select(report, [value](const rulereview::Finding& f) { return f.Class == value; }), total);
}

std::vector<const rulereview::Finding*> classKindFindings(const rulereview::Report& report, Class value,
                                                          std::string_view kind) {
  return Select(report, [&](const rulereview::Finding& f) { return f.Class == value && f.Kind == kind; });
}

// Catches whatever the given kinds leave over, an empty kind included.
std::vector<const rulereview::Finding*> classFindingsExcludingKinds(const rulereview::Report& report, Class value,
                                                                    const std::vector<std::string_view>& kinds) {
  return Select(report, [&](const rulereview::Finding& f) {
    return f.Class == value && std::ranges::find(kinds, f.Kind) == kinds.end();
  });
}

// Wraps the finished sentence as an argument, so the sentence itself stays the same with and
// without a source.
Phrase withListSource(const rulereview::Report& report, Phrase value) {
  if (report.BuiltinListSource.empty()) return value;
  return Say("{0} (source: {1})", std::move(value), report.BuiltinListSource);
}

// One class becomes up to three lines because deleting a rule has a different effect in each: none
// for "direct", changed traffic for "proxy", unknown for the rest. The third group excludes
// exactly the kinds of the first two, so a finding lands in one group only.
void builtinListLines(const rulereview::Report& report, std::vector<Finding>& lines) {
  struct Group {
    std::vector<const rulereview::Finding*> findings;
    std::string_view key;
    std::string_view sentence;
  };
  const Group groups[] = {
      {classKindFindings(report, Class::ShadowedByBuiltinList, "direct"), "covered by builtin list",
       "{0} already covered by trelm's built-in china list; deleting them changes no traffic: {1}"},
      {classKindFindings(report, Class::ShadowedByBuiltinList, "proxy"), "builtin list exception",
       "{0} pull domains that the built-in china list sends direct back through the tunnel — an exception in force; "
       "deleting them changes traffic: {1}"},
      {classFindingsExcludingKinds(report, Class::ShadowedByBuiltinList, {"direct", "proxy"}),
       "builtin list (kind unknown)",
       "{0} relate to the built-in china list, but which list they live in is unknown — check before changing "
       "anything: {1}"},
  };
  for (const Group& group : groups) {
    if (group.findings.empty()) continue;
    // The size of the group, not a total for the class, since the class is spread over several
    // lines. The same number goes to ruleNames, so sentence and tail agree.
    const std::size_t count = group.findings.size();
    lines.push_back(finding("info", group.key,
                            withListSource(report, Say(std::string(group.sentence), count, ruleNames(group.findings, count))),
                            {}));
  }
}

}  // namespace

// The first three lines depend on their counts alone. Dead rules and the built-in list also depend
// on whether they were checked: if not, a skip reason gives a "Not checked" line and an empty
// reason gives none.
std::vector<Finding> RuleReviewLines(const rulereview::Report& report) {
  std::vector<Finding> lines;
  if (auto risky = riskyRuleFinding(report)) lines.push_back(std::move(*risky));
  if (report.OverriddenCount >= 1) {
    lines.push_back(finding("warn", "rules never in effect",
                            Say("{0} direct rule(s) are overridden by a broader proxy rule and have never taken "
                                "effect: {1}",
                                report.OverriddenCount,
                                namesOfClass(report, Class::OverriddenByOppositeKind, report.OverriddenCount)),
                            {}));
  }
  if (report.ShadowedByUserCount >= 1) {
    lines.push_back(finding("info", "redundant rules",
                            Say("{0} covered by a broader rule of your own; deleting them changes no traffic: {1}",
                                report.ShadowedByUserCount,
                                namesOfClass(report, Class::ShadowedByUserRule, report.ShadowedByUserCount)),
                            {}));
  }
  if (report.DeadChecked && report.DeadCount >= 1) {
    Phrase value = Say("{0} rule(s) have never matched a single connection, cumulatively: {1}", report.DeadCount,
                       namesOfClass(report, Class::Dead, report.DeadCount));
    // A span of 1 leaves the sentence bare; from 2 on it becomes the first argument of one that
    // adds the caveat.
    if (report.DeadVersionsSpanned > 1) {
      value = Say("{0} (this total spans {1} trelm versions — discount it accordingly)", std::move(value),
                  report.DeadVersionsSpanned);
    }
    lines.push_back(finding("info", "dead rules", std::move(value),
                            Say("Before deleting, make sure you really no longer visit that domain. To delete: trelm "
                                "direct rm '<rule>'")));
  }
  // Excludes the block above through DeadChecked, so the key "dead rules" appears at most once in
  // a result.
  if (!report.DeadChecked && !report.DeadSkipReason.empty()) {
    lines.push_back(finding("info", "dead rules", Say("Not checked: {0}", report.DeadSkipReason), {}));
  }
  // Comes ahead of the list lines, so the reader learns which list was compared before reading
  // what it covers.
  if (report.BuiltinListChecked && report.BuiltinListFallback) {
    lines.push_back(finding("info", "builtin list source",
                            Say("the china-list comparison fell back to the embedded snapshot, not the one Core is "
                                "actually using: {0}",
                                report.BuiltinListSource),
                            {}));
  }
  if (report.BuiltinListChecked) builtinListLines(report, lines);
  if (!report.BuiltinListChecked && !report.BuiltinSkipReason.empty()) {
    lines.push_back(finding("info", "builtin list check", Say("Not checked: {0}", report.BuiltinSkipReason), {}));
  }
  return lines;
}

// Other characters stay, so "builtin list (kind unknown)" keeps its parentheses in the check name.
std::string RuleReviewCheckName(std::string_view key) {
  std::string name = "rule_" + std::string(key);
  std::ranges::replace(name, ' ', '_');
  return name;
}

}  // namespace trelm::doctor
