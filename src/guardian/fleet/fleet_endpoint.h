// "/v1/fleet" after the local API admitted the caller (owner or root) and the method (POST):
// the configuration path, the body as one fleet request, the action name, then the action,
// under fleetAdminMu for every action that reads and writes the administrator record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "guardian/fleet/fleet_reports_book.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/member_record.h"
#include "guardian/fleet/report_send.h"

namespace trelm::guardian {

struct fleetEndpointDeps {
  std::string config_path;
  base::Clock* clock = &base::RealClock();
  // Every one may be absent; its actions then answer 501 "fleet_action_unavailable".
  fleetIssueFunc issue;
  std::function<base::Status(const base::Context&)> pull_now;
  // Ends when the daemon stops; an issue outlives its request but not the daemon.
  std::optional<base::Context> lifetime;
  // The member side's live operations for join and leave (their pull_now is the one above).
  fleetMemberDeps member;
  fleetReportSendFunc report;
  // The administrator's collector: the members view and the report book.
  fleetMembersFunc members;
  std::shared_ptr<fleetReportsBook> reports;
};

base::http::Response serveFleet(const fleetEndpointDeps& deps, const base::Context& ctx,
                                const base::http::Request& request);

}  // namespace trelm::guardian
