/*
 * Runs the rule review over the direct rules of a configuration and turns its risky findings into
 * status warnings, each with a command that removes the rule.
 */
#include "rulereview/risky_warnings.h"

#include <fmt/format.h>

#include "base/shell_word.h"
#include "rulereview/review.h"

namespace trelm::rulereview {

std::vector<stats::Warning> RiskyRuleWarnings(const config::Config* configuration) {
  if (configuration == nullptr) return {};
  Input input{.GlobalProxy = configuration->global};
  for (const config::Rule& rule : configuration->rules) {
    // All rules go into one list before the review, so a domain repeated in different rules warns
    // once.
    input.Direct.insert(input.Direct.end(), rule.direct.begin(), rule.direct.end());
  }
  std::vector<stats::Warning> warnings;
  for (const Finding& finding : Review(input).Findings) {
    // Direct rules covering each other are also reported, even without proxy rules or history.
    if (finding.Class != Class::RiskyDirect) continue;
    warnings.push_back(stats::Warning{
        .Name = "risky_direct_rule",
        .Severity = "warn",
        .Detail = fmt::format("{} in the direct allowlist is a public cloud / open subdomain platform: anyone can "
                              "register a subdomain under it and use one to expose your real IP",
                              finding.Rule),
        .Hint = "trelm direct rm " + base::ShellWord(finding.Rule),
    });
  }
  return warnings;
}

}  // namespace trelm::rulereview
