// What `trelm explain` prints: the machine's view of one destination and, when the Core
// answered, how its routing decides it and why.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "coreapi/client.h"
#include "pathview/view.h"
#include "rulereview/review.h"
#include "stats/rule_outcome.h"

namespace trelm::cli {

// The label and blanks up to 10 columns (a non-ASCII character counts two); one blank after
// a label of 10 or more.
std::string padLabel(std::string_view label);

// "" for no outcome or no attempts; else the decisions, the failures with their share and kinds.
std::string explainCountLine(std::string_view prefix, const std::optional<stats::RuleOutcome>& outcome);
// "[label×count ...]", most frequent first, ties by kind; "" for none.
std::string explainFailureKinds(const decltype(stats::RuleOutcome::FailureKinds)& kinds);
// The "Blame" line when one failure kind holds more than half of the totals (or of this run).
std::string explainFailureVerdict(const std::optional<stats::RuleOutcome>& run,
                                  const std::optional<stats::RuleOutcome>& total);
std::string explainHistoryNote(const coreapi::ExplainResponse& response);
// The user's review findings about the deciding user rule, in review order.
std::vector<rulereview::Finding> explainRuleFindings(const std::optional<rulereview::Report>& review,
                                                     std::string_view source, std::string_view rule);

// The text and the JSON form of the output: the machine view, then the decision half or,
// with `core_error` set, why the Core could not be asked.
std::string explainTextOutput(const pathview::View& view, const coreapi::ExplainResponse& response,
                              const std::optional<base::Error>& core_error,
                              const std::optional<rulereview::Report>& review);
std::string explainJSONOutput(const pathview::View& view, const coreapi::ExplainResponse& response,
                              const std::optional<base::Error>& core_error,
                              const std::optional<rulereview::Report>& review);

// The whole output, text or JSON; `core_error` set means the Core could not be asked.
std::string explainOutput(const pathview::View& view, bool json, const coreapi::ExplainResponse& response,
                          const std::optional<base::Error>& core_error,
                          const std::optional<rulereview::Report>& review);

}  // namespace trelm::cli
