// One entry of the status report's warnings list: something the user should know about
// the running Core, with what to do about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace trelm::stats {

// One application whose connections leave outside the tunnel.
struct BypassingApp {
  std::string Name;  // display name
  std::string Bundle;  // application bundle path, when it has one
  std::int64_t Connections = 0;
  std::int64_t OutsideSince = 0;  // Unix seconds; 0 when unknown
  // Known only when every listed connection has the same owner; 0 (root) is a real owner.
  std::optional<std::int64_t> UID;

  bool operator==(const BypassingApp&) const = default;
};

// A Warning with an empty Name stands for no warning and is never listed.
struct Warning {
  std::string Name;  // snake_case, e.g. "risky_direct_rule"
  std::string Severity;
  std::string Detail;
  std::string Hint;
  std::vector<std::string> Apps;
  std::int64_t Count = 0;
  std::vector<BypassingApp> AppDetails;
  std::vector<std::string> Workers;

  bool operator==(const Warning&) const = default;
};

// "name", "bundle" unless empty, "connections", "outside_since" unless 0, "uid" when known.
base::json::Object ToJson(const BypassingApp& app);

// The JSON object of the status report: "name", "severity", "detail", then "hint", "apps",
// "count", "app_details" and "workers", each unless it is empty.
base::json::Object ToJson(const Warning& warning);

// One line, no newline: the trimmed detail (the name when the detail is empty), then the hint
// in parentheses when there is one.
std::string WarningText(const Warning& warning);

}  // namespace trelm::stats
