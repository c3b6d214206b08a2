// The doctor's report as status lines, and the next steps its hints name: the doctor, the leak
// check, the agents' reports and the server's own doctor print them alike.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/report.h"

namespace trelm::cli {

struct doctorLineSpec {
  std::string Status;
  std::string Key;
  std::string Value;
};

// "[STATUS] name: detail\n", the status upper-cased.
void doctorLine(std::ostream& out, std::string_view status, std::string_view name, std::string_view detail);

// Each check as (status, name with blanks for "_", detail), and under a check with a hint a
// line ("hint", the same name, the hint).
std::vector<doctorLineSpec> renderDoctorReport(const doctor::Report& report);

// The actionable hints: the ";"-separated parts of the hints of checks that are neither "ok"
// nor "info", trimmed, empty parts dropped, in check order.
std::vector<std::string> doctorNextActions(const doctor::Report& report);

}  // namespace trelm::cli
