#include "rulereview/risky_warnings.h"

#include <fmt/format.h>

#include "rulereview/review.h"

namespace trelm::rulereview {
namespace {

// The rule as one single-quoted shell word, so the hint can be pasted as it is even
// when the rule holds a quote.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::vector<stats::Warning> RiskyRuleWarnings(const config::Config* configuration) {
  if (configuration == nullptr) return {};
  Input input{.GlobalProxy = configuration->global};
  for (const config::Rule& rule : configuration->rules) {
    input.Direct.insert(input.Direct.end(), rule.direct.begin(), rule.direct.end());
  }
  std::vector<stats::Warning> warnings;
  for (const Finding& finding : Review(input).Findings) {
    if (finding.Class != Class::RiskyDirect) continue;
    warnings.push_back(stats::Warning{
        .Name = "risky_direct_rule",
        .Severity = "warn",
        .Detail = fmt::format("{} in the direct allowlist is a public cloud / open subdomain platform: anyone can "
                              "register a subdomain under it and use one to expose your real IP",
                              finding.Rule),
        .Hint = "trelm direct rm " + ShellQuoted(finding.Rule),
    });
  }
  return warnings;
}

}  // namespace trelm::rulereview
