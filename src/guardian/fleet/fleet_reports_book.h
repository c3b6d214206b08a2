// What the fleet endpoint asks of the administrator's collector: the members view and the
// report book's three actions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "fleet/records.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

inline const base::Sentinel errFleetReportUnknown{"no such fleet report"};

// The servers, by name, that may still hold a deleted report's blob.
struct reportDeleteOutcome {
  std::vector<std::string> Unreachable;
  std::vector<std::string> Stale;
  std::vector<std::string> CoreTooOld;
};

class fleetReportsBook {
 public:
  virtual ~fleetReportsBook() = default;
  virtual base::Result<std::vector<guardianapi::FleetReportSummary>> reportSummaries() const = 0;
  // Marks the report read.
  virtual base::Result<fleet::Diagnostic> report(const std::string& id) const = 0;
  virtual base::Result<reportDeleteOutcome> deleteReport(const base::Context& ctx, const std::string& id) = 0;
};

using fleetMembersFunc = std::function<base::Result<guardianapi::FleetResponse>(const base::Context&, bool refresh)>;

// "reports", "report_get" and "report_delete"; a deletion runs up to 120 s under `lifetime`.
base::http::Response fleetReportsAction(const base::Context& lifetime, const guardianapi::FleetRequest& request,
                                        fleetReportsBook& book);

}  // namespace trelm::guardian
