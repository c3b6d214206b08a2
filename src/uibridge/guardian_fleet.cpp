// `guardian.fleet`: the fleet actions the panel may ask for, as one fleet request that
// carries only what a panel may set.
#include <chrono>

#include "base/json_writer.h"
#include "guardianapi/fleet.h"
#include "guardianapi/fleet_draft.h"
#include "uibridge/bridge_error.h"
#include "uibridge/builders.h"
#include "uibridge/vocabularies.h"

namespace trelm::uibridge {

namespace {

// Collecting members or sending a report may each wait on several fleet servers in turn.
constexpr base::Duration kFleetTimeout = std::chrono::seconds(240);

bool KnownPath(std::string_view path) { return path == "direct" || path == "tunnel" || path == "blocked"; }

// The object read again as the fleet endpoint's draft; members it does not know are dropped.
std::optional<guardianapi::FleetReportDraft> ReportDraft(const RawMembers& members) {
  base::json::Object object = base::json::Map();
  for (const auto& [name, raw] : members) {
    auto value = base::json::RawJson::Of(raw);
    if (!value) return std::nullopt;
    object.Add(name, std::move(*value));
  }
  auto text = base::json::Encode(object);
  if (!text) return std::nullopt;
  auto draft = guardianapi::ParseFleetReportDraft(*text);
  if (!draft) return std::nullopt;
  for (const auto& row : draft->Record) {
    if (!KnownPath(row.Path)) return std::nullopt;
  }
  return std::move(*draft);
}

}  // namespace

base::Result<GuardianCall> guardianFleet(Params& p) {
  guardianapi::FleetRequest request;
  request.Action = p.str("action");
  request.Name = OrEmpty(p.optStrGiven("name"));
  request.Refresh = p.optBool("refresh");
  request.Device = OrEmpty(p.optStrGiven("device"));
  request.DeviceName = OrEmpty(p.optStrGiven("device_name"));
  const auto report = p.optObject("report");
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  if (!OneOf(fleetActions, request.Action)) return base::Fail(BadParams("action"));
  const bool sends = request.Action == "report_send";
  if (sends != report.has_value()) return base::Fail(BadParams("report"));
  if (sends) {
    auto draft = ReportDraft(*report);
    if (!draft) return base::Fail(BadParams("report"));
    request.Report = std::move(*draft);
  }
  return post("/v1/fleet", guardianapi::ToJson(request), kFleetTimeout, false);
}

}  // namespace trelm::uibridge
