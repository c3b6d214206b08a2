/*
 * Turns one JSON object into a rule outcome, or into the error of a field that failed.
 */
#include "supervisor/rules/outcome_reader.h"

#include <cstdint>
#include <map>
#include <string>

namespace trelm::supervisor::detail {

base::Result<stats::RuleOutcome> readRuleOutcome(const base::json::Fields& fields) {
  stats::RuleOutcome outcome;
  std::map<std::string, std::int64_t> kinds;
  // All five reads run before the loop starts, so the error returned is the first in this order.
  for (auto read : {fields.Read("source", outcome.Source), fields.Read("rule", outcome.Rule),
                    fields.Read("attempts", outcome.Attempts),
                    fields.Read("failures", outcome.Failures),
                    fields.Read("failure_kinds", kinds)}) {
    if (!read) return base::Fail(read.error());
  }
  outcome.FailureKinds.insert(kinds.begin(), kinds.end());
  return outcome;
}

}  // namespace trelm::supervisor::detail
