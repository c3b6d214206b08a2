#include "rulereview/review.h"

#include <set>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "policy/hazard.h"

namespace trelm::rulereview {
namespace {

// One rule: as the user wrote it (shown in findings) and normalised (compared).
struct domainRule {
  std::string raw;
  std::string norm;
};

std::string normalizeRule(std::string_view rule) {
  std::string norm = base::ToLower(base::TrimSpace(rule));
  if (norm.starts_with("*.")) norm.erase(0, 2);
  if (norm.ends_with('.')) norm.pop_back();
  return norm;
}

bool isNetworkLiteral(std::string_view rule) {
  std::string_view trimmed = base::TrimSpace(rule);
  return base::ParsePrefix(trimmed).has_value() || base::ParseAddr(trimmed).has_value();
}

std::vector<domainRule> domainRules(const std::vector<std::string>& list) {
  std::vector<domainRule> rules;
  std::set<std::string> seen;
  for (const std::string& raw : list) {
    if (base::TrimSpace(raw).empty() || isNetworkLiteral(raw)) continue;
    std::string norm = normalizeRule(raw);
    if (norm.empty() || !seen.insert(norm).second) continue;
    rules.push_back(domainRule{.raw = raw, .norm = std::move(norm)});
  }
  return rules;
}

std::vector<Finding> riskyFindings(const std::vector<domainRule>& direct) {
  std::vector<Finding> findings;
  for (const domainRule& rule : direct) {
    if (!policy::DirectRuleHazard(rule.norm).Hazard) continue;
    findings.push_back(Finding{
        .Kind = "direct",
        .Rule = rule.raw,
        .Class = Class::RiskyDirect,
        .Summary = std::string(kRiskyDirectSummary),
    });
  }
  return findings;
}

Report NewReport(std::vector<Finding> findings) {
  Report report;
  for (const Finding& finding : findings) {
    // A class value without a name of its own prints, and counts, as risky.
    if (String(finding.Class) == String(Class::RiskyDirect)) ++report.RiskyCount;
  }
  report.Findings = std::move(findings);
  return report;
}

}  // namespace

std::string_view String(Class value) {
  switch (value) {
    case Class::ShadowedByUserRule: return "shadowed_by_user_rule";
    case Class::OverriddenByOppositeKind: return "overridden_by_opposite_kind";
    case Class::ShadowedByBuiltinList: return "shadowed_by_builtin_list";
    case Class::Dead: return "dead";
    case Class::RiskyDirect: break;
  }
  return "risky_direct";
}

Report Review(const Input& input) {
  return NewReport(riskyFindings(domainRules(input.Direct)));
}

}  // namespace trelm::rulereview
