/*
 * Reads the text output of macOS network tools and picks out a VPN service name, an enabled system
 * proxy or an overlay route. The functions run no commands; text without a match gives an empty
 * name or false.
 */
#include "macnetprobe/macnetprobe.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace trelm::macnetprobe {
namespace {

std::string CollapseBlanks(std::string_view text) {
  std::string out;
  for (std::string_view field : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

}  // namespace

std::string ConnectedNetworkService(std::string_view output) {
  static const RE2 kConnected(R"(^\*\s+\((Connected|Connecting)\)\s+(.+)$)");
  static const RE2 kQuotedName("\"([^\"]+)\"");
  for (std::string_view line : base::Split(output, "\n")) {
    std::string state;
    std::string rest;
    // A service still connecting counts too, and the first matching line wins.
    if (!RE2::FullMatch(base::TrimSpace(line), kConnected, &state, &rest)) continue;
    std::string_view service = base::TrimSpace(rest);
    std::string name;
    // For example, * (Connected) ABC "Home VPN" gives Home VPN; without quotes the whole remainder
    // is returned with its blanks collapsed.
    if (RE2::PartialMatch(service, kQuotedName, &name)) return name;
    return CollapseBlanks(service);
  }
  return {};
}

bool SystemProxyEnabled(std::string_view output) {
  for (std::string_view line : base::Split(output, "\n")) {
    // Whole lines are compared, so only the indentation may vary.
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed == "HTTPEnable : 1" || trimmed == "HTTPSEnable : 1" || trimmed == "SOCKSEnable : 1") {
      return true;
    }
  }
  return false;
}

bool HasTailscaleOverlayRoute(std::string_view output) {
  static const RE2 kOverlayRoute(R"((?m)^\s*(100\.64(?:\.0\.0)?/10|100\.100\.100\.100)\s+)");
  return RE2::PartialMatch(output, kOverlayRoute);
}

}  // namespace trelm::macnetprobe
