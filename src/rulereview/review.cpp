/*
 * Reviews the user's direct and proxy domain rules and reports those that are risky, redundant,
 * overridden or never matched. Review first reduces each list to distinct normalised names, then
 * appends the findings of one check after another, so a rule may show up under several classes.
 * NewReport counts the findings by class. The comparison with the built-in list and the check of
 * the history depend on data that may be absent or unfit; the report then says why they were not
 * made.
 */
#include "rulereview/review.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "policy/hazard.h"

namespace trelm::rulereview {
namespace {

constexpr std::string_view kShadowedByUserSummary =
    "already covered by a broader rule of your own; deleting it will not change where any traffic goes.";
constexpr std::string_view kOverriddenSummary =
    "overridden by a broader rule in the proxy list and has never taken effect — trelm checks proxy before direct, "
    "and there is no \"more specific wins\" rule. To make it work, narrow or delete the rule that shadows it.";
constexpr std::string_view kBuiltinDirectSummary =
    "already on trelm's built-in china direct list; this hand-written rule adds nothing.";
constexpr std::string_view kBuiltinProxySummary =
    "the built-in china list sends this direct, and your rule pulls it back through the tunnel — an exception in "
    "force, not a duplicate.";
constexpr std::string_view kDeadSummary =
    "never matched once, cumulatively: this rule may no longer be needed (before deleting, make sure you really no "
    "longer visit that domain)";

// Both limits must be reached: two weeks with hardly any traffic, or a burst of traffic in one
// day, would say little about an unmatched rule.
constexpr std::chrono::seconds kDeadMinUptime{14 * 24 * 3600};
constexpr std::int64_t kDeadMinDecisions = 20000;

// One rule: as the user wrote it (shown in findings) and normalised (compared).
struct domainRule {
  std::string raw;
  std::string norm;
};

// Gives the form in which rules are compared: " *.Example.COM. " becomes "example.com". At most
// one leading "*." and one final dot are removed, and an entry such as "*." ends up empty, which
// callers must skip. History keys go through it too, so both sides agree on spelling.
std::string normalizeRule(std::string_view rule) {
  std::string norm = base::ToLower(base::TrimSpace(rule));
  if (norm.starts_with("*.")) norm.erase(0, 2);
  if (norm.ends_with('.')) norm.pop_back();
  return norm;
}

// True for a block and for a bare address; domainRules leaves both out, as the checks here compare
// names.
bool isNetworkLiteral(std::string_view rule) {
  std::string_view trimmed = base::TrimSpace(rule);
  return base::ParsePrefix(trimmed).has_value() || base::ParseAddr(trimmed).has_value();
}

// Keeps the first spelling of each name: "*.a.com" followed by "A.com" gives one rule, shown as
// "*.a.com". A repeated name is therefore dropped without a finding. The checks rely on the names
// being distinct and not empty.
std::vector<domainRule> domainRules(const std::vector<std::string>& list) {
  std::vector<domainRule> rules;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : list) {
    if (base::TrimSpace(raw).empty() || isNetworkLiteral(raw)) continue;
    std::string norm = normalizeRule(raw);
    // The insert copies the name into `seen`, so it can still be moved into the rule below.
    if (norm.empty() || !seen.insert(norm).second) continue;
    rules.push_back(domainRule{.raw = raw, .norm = std::move(norm)});
  }
  return rules;
}

// Sets are built from the raw texts, so that a covering rule can be shown as the user wrote it.
std::vector<std::string> Raws(const std::vector<domainRule>& rules) {
  std::vector<std::string> raws;
  raws.reserve(rules.size());
  for (const domainRule& rule : rules) raws.push_back(rule.raw);
  return raws;
}

Finding Found(std::string_view kind, const domainRule& rule, Class value, std::string_view summary,
              std::string covered_by = {}) {
  return Finding{.Kind = std::string(kind), .Rule = rule.raw, .Class = value, .Summary = std::string(summary),
                 .CoveredBy = std::move(covered_by)};
}

void Append(std::vector<Finding>& to, std::vector<Finding> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<Finding> riskyFindings(const std::vector<domainRule>& direct) {
  std::vector<Finding> findings;
  for (const domainRule& rule : direct) {
    if (policy::DirectRuleHazard(rule.norm).Hazard) findings.push_back(Found("direct", rule, Class::RiskyDirect, kRiskyDirectSummary));
  }
  return findings;
}

// Which other rule of the same list covers each rule. Asking a set of all the list's rules
// is the same as asking a set without rule i: the kept rules are distinct after
// normalising, so the set can answer with rule i itself only for its own name, and then
// the parent domain is asked instead. One set for the whole list keeps the check linear.
std::vector<Finding> shadowedByUserFindings(const std::vector<domainRule>& rules, std::string_view kind) {
  const route::DomainSet all = route::NewDomainSet(Raws(rules));
  std::vector<Finding> findings;
  for (const domainRule& rule : rules) {
    std::optional<std::string> covering = all.MatchRule(rule.norm);
    if (covering && *covering == base::TrimSpace(rule.raw)) {
      const std::size_t dot = rule.norm.find('.');
      // If "a.example.com" is answered by itself, "example.com" is asked next, and a rule found
      // there is the one that covers it. A name without a dot has no parent left to ask.
      covering = dot == std::string::npos ? std::nullopt : all.MatchRule(std::string_view(rule.norm).substr(dot + 1));
    }
    if (covering) findings.push_back(Found(kind, rule, Class::ShadowedByUserRule, kShadowedByUserSummary, *covering));
  }
  return findings;
}

// Looks in one direction only, since the router asks the user's proxy set before the direct one.
// The same name in both lists is reported as well. A proxy rule for "x.a.com" does not override a
// direct rule for "a.com", which still decides the other names below it.
std::vector<Finding> overriddenFindings(const std::vector<domainRule>& direct, const std::vector<domainRule>& proxy) {
  if (proxy.empty()) return {};
  const route::DomainSet proxies = route::NewDomainSet(Raws(proxy));
  std::vector<Finding> findings;
  for (const domainRule& rule : direct) {
    if (auto covering = proxies.MatchRule(rule.norm)) {
      findings.push_back(Found("direct", rule, Class::OverriddenByOppositeKind, kOverriddenSummary, *covering));
    }
  }
  return findings;
}

std::vector<Finding> shadowedByBuiltinFindings(const std::vector<domainRule>& rules, std::string_view kind,
                                               const route::DomainSet& china) {
  // Both kinds share a class but not a meaning: a direct rule repeats the list, while a proxy rule
  // goes against it and is in force.
  const std::string_view summary = kind == "proxy" ? kBuiltinProxySummary : kBuiltinDirectSummary;
  std::vector<Finding> findings;
  for (const domainRule& rule : rules) {
    if (auto covering = china.MatchRule(rule.norm)) {
      findings.push_back(Found(kind, rule, Class::ShadowedByBuiltinList, summary, *covering));
    }
  }
  return findings;
}

// Whether the history is long and busy enough for "never matched" to mean something;
// when not, why.
std::pair<bool, std::string> deadGate(const Input& input) {
  // The first test that fails supplies the reason. A true result also promises that History is
  // present, which Review relies on when it dereferences it.
  if (!input.History) {
    return {false, input.HistorySkipReason.empty() ? "no cross-restart per-rule counters are available"
                                                   : input.HistorySkipReason};
  }
  if (input.HistoryOverflowed) {
    return {false,
            "the per-rule tracking table overflowed at some point, so \"no record\" and \"never matched\" are "
            "indistinguishable; this class is not judged"};
  }
  if (input.HistoryUptime < kDeadMinUptime) {
    // With 13 days and 23 hours this says "13 days", short of "14 days", as roundDays cuts off the
    // rest.
    return {false, fmt::format("{} of cumulative uptime, short of {} — not enough to conclude anything here yet",
                               roundDays(input.HistoryUptime), roundDays(kDeadMinUptime))};
  }
  if (input.HistoryDecisions < kDeadMinDecisions) {
    return {false, fmt::format("{} cumulative decisions, short of {} — not enough to conclude anything here yet",
                               input.HistoryDecisions, kDeadMinDecisions)};
  }
  return {true, ""};
}

// Meaningful only after deadGate has passed, because a missing record is taken here as proof that
// the rule never matched.
std::vector<Finding> deadFindings(const std::vector<domainRule>& rules, std::string_view kind,
                                  std::string_view source, const RuleHistory& history) {
  std::unordered_map<std::string, std::int64_t> attempts;
  for (const auto& [key, counts] : history) {
    // The same name may be recorded under another source; its attempts there must not make this
    // list's rule look used.
    if (key.Source != source || key.Rule.empty()) continue;
    std::string norm = normalizeRule(key.Rule);
    // Adds up the spellings of one name: 3 attempts for "A.com" and 2 for "*.a.com" make 5 for
    // "a.com", so a respelled rule keeps its history.
    if (!norm.empty()) attempts[norm] += counts.Attempts;
  }
  std::vector<Finding> findings;
  for (const domainRule& rule : rules) {
    const auto found = attempts.find(rule.norm);
    // A rule without a record and one whose attempts add up to zero are both reported.
    if (found == attempts.end() || found->second <= 0) findings.push_back(Found(kind, rule, Class::Dead, kDeadSummary));
  }
  return findings;
}

Report NewReport(std::vector<Finding> findings, bool builtin_checked, std::string builtin_skip_reason) {
  Report report;
  for (const Finding& finding : findings) {
    switch (finding.Class) {
      case Class::ShadowedByUserRule: ++report.ShadowedByUserCount; break;
      case Class::OverriddenByOppositeKind: ++report.OverriddenCount; break;
      case Class::ShadowedByBuiltinList: ++report.ShadowedByBuiltinCount; break;
      case Class::Dead: ++report.DeadCount; break;
      default: ++report.RiskyCount; break;  // any value without a name counts as risky
    }
  }
  // Moved after the loop, which still needs the findings for counting.
  report.Findings = std::move(findings);
  report.BuiltinListChecked = builtin_checked;
  report.BuiltinSkipReason = std::move(builtin_skip_reason);
  return report;
}

}  // namespace

std::string_view String(Class value) {
  switch (value) {
    case Class::ShadowedByUserRule: return "shadowed_by_user_rule";
    case Class::OverriddenByOppositeKind: return "overridden_by_opposite_kind";
    case Class::ShadowedByBuiltinList: return "shadowed_by_builtin_list";
    case Class::Dead: return "dead";
    // Leaves the switch for the shared return below, which also names any value outside the enum.
    case Class::RiskyDirect: break;
  }
  return "risky_direct";
}

// The inverse of String. RiskyDirect is not in the loop because it is the answer for every unknown
// name. A new class needs a case in String and NewReport and a place in this loop, or it is read
// and counted as risky.
Class ClassNamed(std::string_view name) {
  for (const Class value : {Class::ShadowedByUserRule, Class::OverriddenByOppositeKind, Class::ShadowedByBuiltinList,
                            Class::Dead}) {
    if (String(value) == name) return value;
  }
  return Class::RiskyDirect;
}

// Rounds down to whole units: 71 hours give "2 days", and 23 hours 59 minutes give "23 hours".
std::string roundDays(std::chrono::seconds duration) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(duration).count();
  if (hours >= 24) return fmt::format("{} days", hours / 24);
  return fmt::format("{} hours", hours);
}

Report Review(const Input& input) {
  const std::vector<domainRule> direct = domainRules(input.Direct);
  const std::vector<domainRule> proxy = domainRules(input.Proxy);
  std::vector<Finding> findings = riskyFindings(direct);
  Append(findings, shadowedByUserFindings(direct, "direct"));
  Append(findings, shadowedByUserFindings(proxy, "proxy"));
  Append(findings, overriddenFindings(direct, proxy));

  bool builtin_checked = false;
  std::string builtin_skip;
  // Comes before the test for the list: a router in global mode skips its China sets, so a
  // comparison would mislead even with the list at hand.
  if (input.GlobalProxy) {
    builtin_skip = "in global mode the built-in china list does not apply at all, so this class was not compared";
  } else if (!input.China) {
    builtin_skip = input.ChinaSkipReason.empty()
                       ? "the built-in china list was not available, so this class was not compared"
                       : input.ChinaSkipReason;
  } else {
    builtin_checked = true;
    Append(findings, shadowedByBuiltinFindings(direct, "direct", *input.China));
    Append(findings, shadowedByBuiltinFindings(proxy, "proxy", *input.China));
  }

  auto [dead_checked, dead_skip] = deadGate(input);
  if (dead_checked) {
    // Each list is judged by its own source name in the history, so attempts of proxy rules do not
    // count for direct ones.
    Append(findings, deadFindings(direct, "direct", "user_direct", *input.History));
    Append(findings, deadFindings(proxy, "proxy", "user_proxy", *input.History));
  }

  Report report = NewReport(std::move(findings), builtin_checked, std::move(builtin_skip));
  // The list's source and fallback flag are filled in only after a comparison, so a report does
  // not name a list it did not use.
  if (builtin_checked) {
    report.BuiltinListSource = input.ChinaSource;
    report.BuiltinListFallback = input.ChinaFallback;
  }
  report.DeadChecked = dead_checked;
  report.DeadSkipReason = std::move(dead_skip);
  // Set even when the history was not judged.
  report.DeadVersionsSpanned = input.HistoryVersions;
  return report;
}

}  // namespace trelm::rulereview
