/*
 * Writes one rule's counts as a JSON object, leaving out an empty rule name and an empty set of
 * failure kinds.
 */
#include "stats/rule_outcome.h"

namespace trelm::stats {

base::json::Object ToJson(const RuleOutcome& outcome) {
  base::json::Object kinds = base::json::Map();
  // The map iterates in key order, which keeps the output stable.
  for (const auto& [kind, count] : outcome.FailureKinds) kinds.Add(kind, count);
  base::json::Object object;
  object.Add("source", outcome.Source);
  object.AddOmitEmpty("rule", outcome.Rule);
  object.Add("attempts", outcome.Attempts);
  object.Add("failures", outcome.Failures);
  object.AddOmitEmpty("failure_kinds", std::move(kinds));
  return object;
}

}  // namespace trelm::stats
