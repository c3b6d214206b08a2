// What the agent commands print: the inspect bundle and the MCP pairing text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "doctor/report.h"
#include "stats/report.h"

namespace trelm::cli {

struct inspectReport {
  bool ok = false;
  std::string version;
  std::optional<stats::Report> status;
  std::string status_error;
  doctor::Report doctor;
  std::vector<std::string> next_actions;
};

// The bundle from the doctor's report and the status read: "trelm up" first when the status
// could not be read, then the doctor's next actions without repeats; ok when the doctor is
// and the status was read.
inspectReport buildInspectReport(std::string version, doctor::Report doctor,
                                 const base::Result<stats::Report>& status);

// The bundle in its key order, the capability document inside.
base::json::Object ToJson(const inspectReport& report);

// The pairing text with the executable's path in both places: single-quoted for the shell
// when it holds anything but letters, digits and "/._-", JSON-escaped in the JSON line.
std::string mcpInstallText(std::string_view executable);

}  // namespace trelm::cli
