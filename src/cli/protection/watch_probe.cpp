/*
 * Reduces the JSON text of a status reply to the two fields that the start check needs, skipping
 * values of the wrong type without failing.
 */
#include "cli/protection/watch_probe.h"

#include "base/json_reader.h"

namespace trelm::cli {

base::Result<watchProbe> readWatchProbe(std::string_view reply) {
  const auto document = base::json::Parse(reply);
  if (!document || !document->is_object()) {
    return base::Fail(base::Error("decode Guardian status: not a JSON object"));
  }
  watchProbe probe;
  if (const auto version = document->find("guardian_version");
      version != document->end() && version->is_string()) {
    probe.guardian_version = version->get<std::string>();
  }
  if (const auto caps = document->find("capabilities"); caps != document->end() && caps->is_array()) {
    // Set for an array even if it is empty, so the check can tell "declares nothing" from "never
    // declared".
    probe.capabilities.emplace();
    for (const auto& cap : *caps) {
      if (cap.is_string()) probe.capabilities->push_back(cap.get<std::string>());
    }
  }
  return probe;
}

}  // namespace trelm::cli
