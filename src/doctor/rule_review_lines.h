// The rule review as a handful of doctor lines instead of one line per finding: a warning
// each for risky direct rules and for direct rules that never take effect, and information
// on redundant rules, dead rules and rules the built-in China list already decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doctor/phrase.h"
#include "rulereview/review.h"

namespace trelm::doctor {

// One line of the review; the check made of it is what a report carries.
struct Finding {
  std::string Status;  // "warn" or "info"
  std::string Key;     // the line's label, source of its check name
  std::string Value;   // ValuePhrase rendered
  std::string Hint;    // HintPhrase rendered; empty when it is the empty phrase
  Phrase ValuePhrase;
  Phrase HintPhrase;
  bool operator==(const Finding&) const = default;
};

// The lines of a review, possibly none, each naming at most three rules (the risky line
// names every one) and counting the rest.
std::vector<Finding> RuleReviewLines(const rulereview::Report& report);

// "rule_" and the key with every blank made "_".
std::string RuleReviewCheckName(std::string_view key);

}  // namespace trelm::doctor
