// The argument vectors of the self-run tools. Every value an agent gives rides in one
// "--name=value" argument, so no agent text can become a flag of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp/records.h"

namespace trelm::mcp {

std::vector<std::string> inspectArgs(const std::string& config_path, const InspectIn& in);
std::vector<std::string> leakCheckArgs(const std::string& config_path, const LeakCheckIn& in);
std::vector<std::string> protectionArgs();
std::vector<std::string> appsArgs(const AppsIn& in);
// `target` already trimmed and refused when it begins with "-", so it stays the one
// positional argument.
std::vector<std::string> explainArgs(const std::string& target);
std::vector<std::string> observeArgs(const ObserveIn& in);

// The first text argument (a string member, or a string in a list member) that holds a
// control character: U+0000 to U+001F, U+007F, or U+0080 to U+009F. A NUL would cut the
// argument short on its way to the child, and no target or duration needs any of them.
std::optional<std::string> firstControlledArgument(const nlohmann::json& arguments);

}  // namespace trelm::mcp
