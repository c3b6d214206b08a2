/*
 * Answers the administrator's requests about collected reports from a fleetReportsBook: list the
 * summaries, read one report, or delete one. Each branch calls the book once, turns its failure
 * into a reply through Failure, and fills a FleetResponse on success. An action that is neither
 * "reports" nor "report_get" reaches the deletion at the end, so callers must route only report
 * actions here.
 */
#include "base/duration.h"
#include "base/strings.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_reports_book.h"
#include "guardian/fleet/issue_outcome.h"

namespace trelm::guardian {
namespace {

constexpr base::Duration kReportDeleteBudget = std::chrono::seconds(120);

// base::Is picks out the two errors that have a code of their own; the rest become fleetFailed's
// general reply.
fleetReply Failure(std::string_view action, const base::Error& err) {
  if (base::Is(err, errFleetNotInitialized)) return fleetCodeReply(409, "fleet_not_initialized");
  if (base::Is(err, errFleetReportUnknown)) return fleetCodeReply(404, "fleet_report_unknown");
  return fleetFailed(action, err);
}

}  // namespace

base::http::Response fleetReportsAction(const base::Context& lifetime, const guardianapi::FleetRequest& request,
                                        fleetReportsBook& book) {
  const std::string& action = request.Action;
  guardianapi::FleetResponse reply{.Initialized = true};
  if (action == "reports") {
    auto summaries = book.reportSummaries();
    if (!summaries) return Failure(action, summaries.error());
    reply.Reports = std::move(*summaries);
    return fleetOK(reply);
  }
  if (action == "report_get") {
    auto report = book.report(request.Name);
    if (!report) return Failure(action, report.error());
    auto text = fleet::EncodeDiagnostic(*report);
    if (!text) return fleetFailed(action, text.error());
    reply.Report = std::move(*text);
    return fleetOK(reply);
  }
  // One budget of 120 seconds covers the whole deletion, however many servers it asks.
  auto [ctx, cancel] = base::WithTimeout(lifetime, kReportDeleteBudget);
  auto outcome = book.deleteReport(ctx, request.Name);
  cancel();
  if (!outcome) return Failure(action, outcome.error());
  reply.UnreachableServers = std::move(outcome->Unreachable);
  reply.StaleServers = std::move(outcome->Stale);
  reply.CoreTooOldServers = std::move(outcome->CoreTooOld);
  return fleetOK(reply);
}

}  // namespace trelm::guardian
