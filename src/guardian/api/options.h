// What the daemon hands the local API: the owner it admits, the hooks it calls after changes,
// the versions it reports and the sources of the Core's live facts and the release check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "guardian/apps/apps_routes.h"
#include "guardian/apps/fanout_collector.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/contract/controller.h"
#include "guardian/doctor/doctor_route.h"
#include "guardian/fleet/fleet_reports_book.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/report_send.h"
#include "guardian/logs/logs_route.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

// The reply of "/v1/update-check".
struct UpdateAvailability {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Verified = false;
  bool operator==(const UpdateAvailability&) const = default;
};

struct LocalAPIOptions {
  // The Mac owner's user ID, admitted besides root; 0 admits only root.
  std::uint32_t OwnerUID = 0;
  std::shared_ptr<TunnelWatchFacts> TunnelWatch;
  // The Core answers DNS inside its TUN only, so its DNS listener is not required.
  bool CoreDNSInsideTUN = false;
  std::function<void()> WakeReconcile;
  std::function<void()> UserToggled;
  std::string GuardianVersion;
  std::function<std::string()> RuntimeVersion;
  bool CoreOutlivesGuardian = false;
  std::function<void()> RestartAfterUpdate;
  std::function<base::Result<guardianapi::CoreRuntime>(const base::Context&)> CoreRuntime;
  std::function<base::Result<UpdateAvailability>(const base::Context&)> UpdateCheck;
  std::string ConfigPath;
  // The executable of a peer process, for the change log lines.
  std::function<base::Result<std::string>(std::int64_t pid)> ProcessExecutable;
  // The handler of "/v1/servers" (the server list, edits and switches); 501 without one.
  std::function<base::http::Response(const base::http::Request&)> Servers;
  // The rules route: the origins file, the Core's rule reload and the fleet's issue-soon.
  std::string RuleOriginsPath;
  std::function<base::Status()> ReloadRules;
  std::function<void()> FleetIssueSoon;
  // The fleet route: the issuer's immediate issue, the member's pull-now and the daemon's
  // lifetime, which ends an issue that outlived its request; each may be absent.
  fleetIssueFunc FleetIssue;
  std::function<base::Status(const base::Context&)> FleetPullNow;
  // The member's report sender: its send, and the erase of this device's status on leaving.
  fleetReportSendFunc FleetReport;
  std::function<base::Status(const base::Context&, const std::string& id)> FleetEraseStatus;
  // The administrator's collector: its members view and its report book.
  fleetMembersFunc FleetMembers;
  std::shared_ptr<fleetReportsBook> FleetReports;
  std::optional<base::Context> FleetLifetime;
  // The daemon's one lock of every file the Guardian rewrites; every editing route takes it.
  ConfigEditLock& ConfigEdits;
  // The local settings file; its default place when absent.
  std::function<std::string()> SettingsPath;
  // The logs the logs route may read; absent on a platform without them.
  std::optional<std::vector<LogSource>> LogSources;
  // The Core's control socket for the explain and applications routes; empty means the default.
  std::string AppsSockPath;
  // The doctor route: the fact collector and the judgement; without both it answers 501.
  DoctorFactsFunc DoctorFacts;
  doctor::JudgeFunc DoctorJudge;
  // The console's pairing start of router mode; absent when the Guardian is not a router.
  std::function<base::Result<guardianapi::RouterConsolePair>(std::string_view role)> RouterPair;
  // The hourly fan-out summary of the applications routes; none leaves it out.
  std::shared_ptr<appFanoutSource> AppFanout;
  // The seen-apps book's file; empty means "/var/lib/trelm/seen-apps.json".
  std::string SeenAppsPath;
  // The socket audit of "/v1/apps/sockets"; empty means this machine's.
  SocketAuditFunc AppSockets;
};

}  // namespace trelm::guardian
