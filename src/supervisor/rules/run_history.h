// The rule history of one Core run: the accumulator on the data directory's file, and the
// set of rules the user has now, re-read from the configuration file on every flush so that
// rules added or removed there count before any reload.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "stats/counters.h"
#include "supervisor/rules/history_accumulator.h"

namespace trelm::supervisor {

// Every rule a history entry can name: the user's direct and proxy patterns, the fleet's
// shared patterns, and the egress names (of the egress list and of the rules' `via`).
std::set<std::string> currentRulePatterns(const config::Config& config);

// The rules of the configuration file at `config_path` with the fleet's shared rules kept
// beside it; the running configuration when there is no path or the file cannot be read or
// parsed.
CurrentRulesFunc configCurrentRules(std::string config_path,
                                    std::shared_ptr<const config::Config> running);

// The accumulator for "rule-history.json" in `data_dir`; the first flush counts run time
// from `started_at`.
std::shared_ptr<ruleHistoryAccumulator> newRunRuleHistory(
    const std::string& data_dir, std::shared_ptr<const stats::Counters> counters,
    std::string version, CurrentRulesFunc current_rules, base::Clock& clock,
    base::TimePoint started_at);

}  // namespace trelm::supervisor
