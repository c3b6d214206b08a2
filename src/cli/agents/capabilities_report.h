// The capability document `trelm capabilities` prints and `inspect` embeds: the stable
// commands an agent may run, with their safety properties.
#pragma once

#include <string>
#include <vector>

#include "base/json_value.h"

namespace trelm::cli {

struct commandCapability {
  std::string command;
  std::string category;
  std::string summary;
  bool requires_root = false;
  bool changes_system = false;
  bool changes_network = false;
  bool reads_secrets = false;
  std::vector<std::string> outputs;
  std::vector<std::string> arguments;
  std::vector<std::string> examples;
  std::vector<std::string> safe_notes;
};

// The 33 entries in their order.
const std::vector<commandCapability>& commandCapabilities();

// {"schema_version":1,"product":"trelm","version":...,"secrets_redacted":true,"commands":[...]}
base::json::Object capabilitiesReport(const std::string& version);

}  // namespace trelm::cli
