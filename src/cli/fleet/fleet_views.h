// `fleet status` and `fleet members`: one request each and a fixed layout of where the fleet
// stands. Every text that came from another machine passes the terminal filter.
#pragma once

#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "cli/fleet/fleet_calls.h"

namespace trelm::cli {

base::Status runFleetStatusWith(const base::Context& ctx, fleetClient& client, bool refresh, std::ostream& out);
void printFleetMemberStatus(std::ostream& out, const guardianapi::FleetResponse& reply);
void printFleetDeviceMemberStatus(std::ostream& out, const guardianapi::FleetMember& member,
                                  const std::vector<guardianapi::FleetServer>& servers);
// In this machine's local time zone.
std::string fleetAppliedText(std::int64_t applied);
std::string fleetPendingReason(const guardianapi::FleetServer& server);
std::string fleetLastProblem(std::string_view code);

base::Status runFleetMembers(const base::Context& ctx, fleetClient& client, bool refresh, base::TimePoint now,
                             std::ostream& out);
std::string fleetDeviceLine(base::TimePoint now, const guardianapi::FleetDevice& device);

}  // namespace trelm::cli
