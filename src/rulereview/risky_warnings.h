// The status warnings the Core publishes at start for hazardous direct rules of the
// user's configuration.
#pragma once

#include <vector>

#include "config/config.h"
#include "stats/warning.h"

namespace trelm::rulereview {

// One "risky_direct_rule" warning per distinct hazardous direct domain rule of the
// user's rules, in rule order (addresses and blocks never warn; shared rules are not
// examined). No configuration gives no warnings.
std::vector<stats::Warning> RiskyRuleWarnings(const config::Config* configuration);

}  // namespace trelm::rulereview
