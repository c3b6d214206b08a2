// The observation report as the "observe" JSON that agents and scripts read.
#include "cli/diagnose/observe_report.h"

namespace trelm::cli {
namespace {

// An empty list becomes an empty array, which AddOmitEmpty then leaves out of the object.
base::json::Array texts(const std::vector<std::string>& list) {
  return base::json::Array(list.begin(), list.end());
}

}  // namespace

// The order of the Add calls is the order of the keys in the output, and a test compares that
// output byte for byte, so moving a call changes the format.
base::json::Object ToJson(const observeReport& report) {
  base::json::Object object;
  object.Add("ok", report.OK)
      .Add("kind", report.Kind)
      .Add("version", report.Version)
      .Add("secrets_redacted", report.SecretsRedacted)
      .Add("changes_system", report.ChangesSystem)
      .Add("changes_network", report.ChangesNetwork)
      .Add("requires_root", report.RequiresRoot)
      .Add("risk", report.Risk)
      .AddOmitEmpty("scenario", report.Scenario)
      .Add("duration_ms", report.DurationMS)
      .Add("samples", report.Samples);
  // Without samples both keys are absent rather than null, as in the report for a failed first
  // read.
  if (report.Start) object.Add("start", stats::ToJson(*report.Start));
  if (report.End) object.Add("end", stats::ToJson(*report.End));
  base::json::Array checks;
  for (const doctor::Check& check : report.Checks) checks.emplace_back(doctor::ToJson(check));
  // delta and checks are written even when they are zero or empty, unlike the lists and texts
  // below, so readers can count on both keys.
  object.Add("delta", stats::ToJson(report.Delta)).Add("checks", std::move(checks));
  object.AddOmitEmpty("test_steps", texts(report.TestSteps))
      .AddOmitEmpty("evidence", texts(report.Evidence))
      .AddOmitEmpty("recommendations", texts(report.Recommendations))
      .AddOmitEmpty("error", report.Error)
      .AddOmitEmpty("hint", report.Hint);
  return object;
}

}  // namespace trelm::cli
