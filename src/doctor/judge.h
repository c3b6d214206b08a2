// The doctor's report and the judgement that turns facts into it. The Guardian, its incident
// reporter and the doctor command gather facts each their own way and hand them to one Judge.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "doctor/check.h"
#include "doctor/facts.h"

namespace trelm::doctor {

struct Report {
  bool Ok = false;
  int NotChecked = 0;
  std::string Kind;  // "client", also for the Guardian's own report
  std::string Version;
  bool SecretsRedacted = false;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::vector<Check> Checks;
};

// Facts in, report out: "kind" "client", the facts' version, "secrets_redacted" true, every
// "ok" check without its hint, "ok" true when no check failed.
using Judge = std::function<Report(const Facts&)>;

base::json::Object ToJson(const Report& report);

}  // namespace trelm::doctor
