// The client status report: the Guardian's status document and the Core's status report
// joined into the one record `trelm status` prints, plus the shared readers of both sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "guardianapi/client.h"
#include "observe/diverge.h"
#include "observe/observed_state.h"
#include "stats/report.h"

namespace trelm::cli {

// Where the status commands find the two sockets.
struct statusSources {
  std::string guardian_socket = std::string(guardianapi::kGuardianSocketPath);
  std::string core_socket;  // statusSocketPath() when empty
  // What the machine shows; absent: the live observation over the Core socket.
  std::function<observe::ObservedState(const base::Context&)> observer;
};

// The fleet line's facts: a member's or an administrator's summary.
struct fleetStatusSummary {
  std::string member_of;
  std::string member;
  std::int64_t applied = 0;
  std::string last_code;
  bool admin = false;
  std::int64_t people = 0;
  std::int64_t devices = 0;
};

struct clientStatusReport {
  std::optional<stats::Report> core;  // its transport digest cleared
  bool core_available = false;
  std::string core_evidence;
  // The Guardian's document (or its stand-in when it could not be read): the source of every
  // field the report passes through.
  guardianapi::Status guardian;
  std::string protection_state;  // after the adjustments
  std::string display;
  std::optional<observe::ObservedState> observed;
  // Where the claims above and the observation disagree.
  std::vector<observe::Divergence> divergence;
  std::optional<fleetStatusSummary> fleet;
};

// TRELM_STATUS_SOCKET trimmed, or "/var/run/trelm/core.sock".
std::string statusSocketPath();

// The Core's report over its control socket; "could not reach trelm (is it running?): ...".
base::Result<stats::Report> readStatusReport(const base::Context& ctx, const std::string& socket);
// The Guardian's status with a 2 s deadline.
base::Result<guardianapi::Status> readGuardianStatus(const base::Context& ctx,
                                                     const std::string& socket);

// What the machine shows, observed live over the Core socket within 5 s.
observe::ObservedState liveObservation(const base::Context& ctx, const std::string& core_socket);
// Stores the observation and its divergence from the report's claims.
void attachObservation(clientStatusReport& report, observe::ObservedState observed);

// The join of whatever could be read, with the observation attached; fails only when neither source could, with the Core
// reader's error.
base::Result<clientStatusReport> readClientStatusReport(const base::Context& ctx,
                                                        const statusSources& sources);

// Joins a Guardian status (adjusted as the readers leave it) with an optional Core report.
clientStatusReport assembleClientStatusReportWithCoreForPlatform(
    const guardianapi::Status& guardian, const std::optional<stats::Report>& core,
    std::string evidence, std::string_view platform);

// The display a status shows when the Guardian sent none.
std::string deriveDisplay(const guardianapi::Status& guardian,
                          const std::optional<stats::Report>& core, std::string_view platform);

// The summary of the fleet route when the capabilities name "fleet"; none on any error.
std::optional<fleetStatusSummary> statusFleetSummary(const base::Context& ctx,
                                                     const std::string& guardian_socket,
                                                     const std::vector<std::string>& capabilities);
// The summary of a fleet route reply.
std::optional<fleetStatusSummary> fleetSummaryOf(std::string_view reply_json);

// The `status --json` document.
base::json::Object ToJson(const clientStatusReport& report);

// True when any warning's severity, trimmed, is "error" in any case.
bool hasBlockingWarning(const std::vector<stats::Warning>& warnings);

// Only Linux and Windows run the Guardian as the service itself.
bool serviceRunsGuardian(std::string_view platform);

}  // namespace trelm::cli
