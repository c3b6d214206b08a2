// The administrator's side of the problem reports a fleet's members send: list them, show
// one (which marks it read) and delete one here and on every fleet server. Everything a
// member wrote passes the terminal filter before it is printed.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "cli/fleet/fleet_calls.h"

namespace trelm::cli {

inline constexpr std::string_view kFleetReportIDUsage =
    "give one report id (trelm fleet reports lists them)";

// The one call of the report commands: a malformed id is refused before anything is sent.
base::Result<guardianapi::FleetResponse> fleetReportsCall(const base::Context& ctx,
                                                          fleetClient& client,
                                                          const guardianapi::FleetRequest& request);

// The list, newest first as the Guardian sends it.
std::string renderFleetReports(const std::vector<guardianapi::FleetReportSummary>& reports,
                               base::TimePoint now);
// One report from its JSON text; ends with a newline.
std::string renderFleetReport(std::string_view diagnostic_json);
// Names that went through the tunnel and could become shared direct rules.
std::vector<std::string> fleetReportTunnelDests(std::string_view diagnostic_json);
// The outcome of a deletion.
std::string renderFleetReportDeleted(const guardianapi::FleetResponse& reply);

base::Status runFleetReports(const base::Context& ctx, fleetClient& client, base::TimePoint now,
                             std::ostream& out);
base::Status runFleetReportShow(const base::Context& ctx, fleetClient& client,
                                const std::vector<std::string>& args, std::ostream& out);
base::Status runFleetReportRm(const base::Context& ctx, fleetClient& client,
                              const std::vector<std::string>& args, std::ostream& out);

}  // namespace trelm::cli
