// One entry of the status report's warnings list: something the user should know about
// the running Core, with what to do about it.
#pragma once

#include <string>

#include "base/json_value.h"

namespace trelm::stats {

// A Warning with an empty Name stands for no warning and is never listed.
struct Warning {
  std::string Name;  // snake_case, e.g. "risky_direct_rule"
  std::string Severity;
  std::string Detail;
  std::string Hint;

  bool operator==(const Warning&) const = default;
};

// The JSON object of the status report: "name", "severity", "detail", then "hint" unless
// it is empty.
base::json::Object ToJson(const Warning& warning);

}  // namespace trelm::stats
