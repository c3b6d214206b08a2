// The observation report as text: the risk, one line per check, the advice and the error.
// Test steps, evidence and the hint are for the JSON reader only.
#include "cli/checks/doctor_lines.h"
#include "cli/diagnose/observe_report.h"

namespace trelm::cli {

void renderObserveText(std::ostream& out, const observeReport& report) {
  out << "trelm observe\n";
  out << "  Risk    " << report.Risk << '\n';
  for (const doctor::Check& check : report.Checks) doctorLine(out, check.Status, check.Name, check.Detail);
  for (const std::string& advice : report.Recommendations) out << "  Advice  " << advice << '\n';
  if (!report.Error.empty()) out << "  Error   " << report.Error << '\n';
}

}  // namespace trelm::cli
