// Reading one rule outcome object back from JSON, shared by the rule history file and the
// explain reply (both write it with stats::ToJson).
#pragma once

#include "base/error.h"
#include "base/json_reader.h"
#include "stats/rule_outcome.h"

namespace trelm::supervisor::detail {

base::Result<stats::RuleOutcome> readRuleOutcome(const base::json::Fields& fields);

}  // namespace trelm::supervisor::detail
