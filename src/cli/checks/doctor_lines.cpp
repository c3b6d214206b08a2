/*
 * Turns a doctor report into text in two ways: every check becomes one or two status lines, and
 * the hints of checks that need attention become a flat list of steps. Both walk the checks in
 * report order and leave the report unchanged.
 */
#include "cli/checks/doctor_lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace trelm::cli {
namespace {

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  // Only a to z change, so the result does not depend on the locale and the bytes of UTF-8 text
  // pass through as they are.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return upper;
}

std::string BlankSeparated(std::string name) {
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

}  // namespace

void doctorLine(std::ostream& out, std::string_view status, std::string_view name, std::string_view detail) {
  out << fmt::format("[{}] {}: {}\n", UpperCase(status), name, detail);
}

std::vector<doctorLineSpec> renderDoctorReport(const doctor::Report& report) {
  std::vector<doctorLineSpec> lines;
  for (const doctor::Check& check : report.Checks) {
    const std::string name = BlankSeparated(check.Name);
    lines.push_back({.Status = check.Status, .Key = name, .Value = check.Detail});
    if (!check.Hint.empty()) lines.push_back({.Status = "hint", .Key = name, .Value = check.Hint});
  }
  return lines;
}

std::vector<std::string> doctorNextActions(const doctor::Report& report) {
  std::vector<std::string> actions;
  for (const doctor::Check& check : report.Checks) {
    if (check.Status == doctor::kOK || check.Status == doctor::kInfo || check.Hint.empty()) continue;
    // The hint "run a; ; run b" gives two actions, "run a" and "run b".
    for (std::string_view part : base::Split(check.Hint, ";")) {
      const std::string_view trimmed = base::TrimSpace(part);
      if (!trimmed.empty()) actions.emplace_back(trimmed);
    }
  }
  return actions;
}

}  // namespace trelm::cli
