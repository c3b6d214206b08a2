/*
 * Reads the record all or nothing: one entry that is not a string discards the whole list.
 */
#include "supervisor/bypass/bypass_ledger.h"

#include <nlohmann/json.hpp>

namespace trelm::supervisor::detail {

std::vector<std::string> decodeBypassRecord(std::string_view data) {
  try {
    const auto doc = nlohmann::json::parse(data);
    if (!doc.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& entry : doc) {
      if (!entry.is_string()) return {};
      out.push_back(entry.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    // Empty or truncated bytes fail to parse and end here.
    return {};
  }
}

}  // namespace trelm::supervisor::detail
