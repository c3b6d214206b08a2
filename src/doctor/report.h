// The result of one diagnosis: its checks in the order added, inside the envelope every
// machine-readable report of the command line carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "doctor/check.h"

namespace trelm::doctor {

struct Report {
  bool OK = false;
  int NotChecked = 0;
  std::string Kind;  // "client", or "server" for a proxy server's own doctor
  std::string Version;
  bool SecretsRedacted = false;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::vector<Check> Checks;

  // Appends the check; an "ok" check loses its hint, since it never advises anything.
  void AddReport(Check check);
  void AddLine(std::string name, std::string_view status, const Phrase& detail, const Phrase& hint);
  // Detail and hint as untranslated texts.
  void AddCheck(std::string name, std::string_view status, std::string_view detail, std::string_view hint);
  bool HasFail() const;
  int CountNotChecked() const;
};

// Every key, in the order of the fields above.
base::json::Object ToJson(const Report& report);

}  // namespace trelm::doctor
