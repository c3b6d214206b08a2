/*
 * Collects checks in a report and turns the report into JSON. AddCheck goes through AddLine and
 * AddLine through AddReport, so the hint rule there holds for all three. Adding a check leaves the
 * OK and NotChecked fields alone, and ToJson writes them as stored, so the builder sets them
 * beforehand; HasFail and CountNotChecked work from the checks added so far.
 */
#include "doctor/report.h"

#include <algorithm>

namespace trelm::doctor {

void Report::AddReport(Check check) {
  if (check.Status == kOK) {
    // The rendered text and its phrase go together, so that neither form of the advice outlives
    // the other.
    check.Hint.clear();
    check.HintPhrase.reset();
  }
  Checks.push_back(std::move(check));
}

void Report::AddLine(std::string name, std::string_view status, const Phrase& detail, const Phrase& hint) {
  AddReport(Line(std::move(name), status, detail, hint));
}

void Report::AddCheck(std::string name, std::string_view status, std::string_view detail, std::string_view hint) {
  AddLine(std::move(name), status, Raw(detail), Raw(hint));
}

bool Report::HasFail() const {
  return std::any_of(Checks.begin(), Checks.end(), [](const Check& check) { return check.Status == kFail; });
}

int Report::CountNotChecked() const {
  return static_cast<int>(
      std::count_if(Checks.begin(), Checks.end(), [](const Check& check) { return check.Status == kNotChecked; }));
}

base::json::Object ToJson(const Report& report) {
  base::json::Array checks;
  for (const Check& check : report.Checks) checks.emplace_back(ToJson(check));
  base::json::Object object;
  object.Add("ok", report.OK);
  object.Add("not_checked", report.NotChecked);
  object.Add("kind", report.Kind);
  object.Add("version", report.Version);
  object.Add("secrets_redacted", report.SecretsRedacted);
  object.Add("changes_system", report.ChangesSystem);
  object.Add("changes_network", report.ChangesNetwork);
  object.Add("requires_root", report.RequiresRoot);
  object.Add("checks", std::move(checks));
  return object;
}

}  // namespace trelm::doctor
