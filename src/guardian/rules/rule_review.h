// The review of the user's domain rules against the configuration on disk, as the rules
// listing and the doctor show it.
#pragma once

#include <optional>
#include <string>

#include "base/json_value.h"
#include "config/config.h"
#include "rulereview/review.h"

namespace trelm::guardian {

// The review of the configuration at config_path, or nothing when it cannot be read or parsed.
std::optional<rulereview::Report> ReviewRulesAt(const std::string& config_path);
// The review of a configuration already read.
rulereview::Report ReviewRules(const config::Config& config);

// {"findings":[{"kind","rule","class","summary","covered_by"?}...],"risky_count":N}
base::json::Object ToJson(const rulereview::Report& report);

}  // namespace trelm::guardian
