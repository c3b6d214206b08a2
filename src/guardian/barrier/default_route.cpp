/*
 * Reads the text line by line with no way to fail: a line without a colon is skipped, and a key
 * that is missing leaves its field empty.
 */
#include "guardian/barrier/default_route.h"

#include "base/strings.h"

namespace trelm::guardian {

DefaultRouteLines ReadDefaultRoute(std::string_view output) {
  DefaultRouteLines lines;
  for (std::string_view line : base::Split(output, "\n")) {
    line = base::TrimSpace(line);
    // The cut is at the first colon, so "gateway: fe80::1%en0" keeps "fe80::1%en0" whole.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (key == "gateway") lines.gateway = value;
    if (key == "interface") lines.interface = value;
  }
  return lines;
}

}  // namespace trelm::guardian
