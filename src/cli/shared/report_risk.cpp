/*
 * Orders risk levels by a number and merges command lists without duplicates.
 */
#include "cli/shared/report_risk.h"

#include <algorithm>

namespace trelm::cli {
namespace {

int rank(std::string_view risk) {
  if (risk == "low") return 1;
  if (risk == "medium") return 2;
  if (risk == "high") return 3;
  // Unknown words rank below "low", so they never displace a known level.
  return 0;
}

}  // namespace

std::string maxRisk(std::string_view current, std::string_view candidate) {
  const int now = rank(current);
  // "high" against "medium" is 3 >= 2 and stays; an unknown current level always gives way, even
  // to another unknown word.
  if (now != 0 && now >= rank(candidate)) return std::string(current);
  return std::string(candidate);
}

void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    // Searches the growing list, so repeats within `commands` are dropped too.
    if (std::ranges::find(list, command) == list.end()) list.push_back(command);
  }
}

}  // namespace trelm::cli
