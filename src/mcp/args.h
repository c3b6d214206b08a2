// The argument vectors of the self-run tools. Every value an agent gives rides in one
// "--name=value" argument, so no agent text can become a flag of its own.
#pragma once

#include <string>
#include <vector>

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

}  // namespace trelm::mcp
