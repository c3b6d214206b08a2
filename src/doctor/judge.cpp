#include "doctor/judge.h"

namespace trelm::doctor {

base::json::Object ToJson(const Report& report) {
  base::json::Array checks;
  for (const Check& check : report.Checks) checks.emplace_back(ToJson(check));
  base::json::Object object;
  object.Add("ok", report.Ok);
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
