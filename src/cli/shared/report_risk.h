// The risk of a diagnostic report and its list of next commands, as every report raises and
// merges them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::cli {

// "low" < "medium" < "high": the current level stays when it is a known level at or above
// the candidate; otherwise the candidate replaces it.
std::string maxRisk(std::string_view current, std::string_view candidate);

// Appends each command not already in the list, in order.
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& commands);

}  // namespace trelm::cli
