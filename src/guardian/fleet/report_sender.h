// A member's diagnostic reports to the fleet administrator: the draft is checked, completed
// with a redacted doctor report and the Core's explanation of the site, sealed with the
// member key, and stored on the server in use, through another fleet server while the
// tunnel is down, or else in the outbox that later status reports flush.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "coreapi/blob_via_types.h"
#include "doctor/report.h"
#include "fleet/keys.h"
#include "fleet/records.h"
#include "guardian/fleet/fallback_claims.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/member_state.h"
#include "guardian/fleet/report_send.h"
#include "guardianapi/fleet.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

inline const base::Sentinel errFleetReportInvalid{"invalid report"};
inline const base::Sentinel errFleetNotMember{"this machine is not a fleet member"};
inline const base::Sentinel errFleetMemberRevoked{"the admin removed this member"};
inline const base::Sentinel errFleetEraseSkipped{
    "not protected or the tunnel is down; the status stays on the server"};

inline constexpr std::size_t FleetReportSiteMax = 255;
inline constexpr std::size_t fleetOutboxMax = 20;

using blobPutFunc = std::function<base::Status(const base::Context&, const std::string& id, const std::string& blob)>;
using blobViaFunc =
    std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&, const coreapi::BlobViaRequest&)>;
using tunnelDownFunc = std::function<std::optional<guardianapi::TunnelDown>()>;

class fleetReportSender {
 public:
  std::string configPath;
  std::function<bool()> isProtected;
  tunnelDownFunc tunnelDown;
  std::function<doctor::Report(const base::Context&)> doctor;
  std::function<base::Result<std::string>(const base::Context&, const std::string& site)> explain;
  blobPutFunc put;
  std::function<base::Status(const base::Context&, const std::string& id)> del;
  blobViaFunc blobVia;
  std::function<std::string()> deviceName;
  base::Clock* now = &base::RealClock();
  std::string version;

  base::Result<sentReport> send(const base::Context& ctx, const guardianapi::FleetReportDraft& draft);
  // Deletes one blob from the server in use, only while protected with the tunnel up.
  base::Status eraseStatus(const base::Context& ctx, const std::string& id);

  // "current", else "other", else "queued".
  base::Result<std::string> deliver(const base::Context& ctx, const std::string& id, const std::string& blob,
                                    const memberState& state);
  bool putThroughAnotherServer(const base::Context& ctx, const std::string& id, const std::string& blob,
                               const guardianapi::TunnelDown& down, const memberState& state);
  bool claimFallback(const std::string& episode, const std::string& server, base::Clock::TimePoint at);

 private:
  std::mutex mu_;
  fallbackClaims claims_;
};

// The sender on the Core's control socket and the tunnel; the doctor is the daemon's.
std::shared_ptr<fleetReportSender> newFleetReportSender(std::string config_path, std::function<bool()> is_protected,
                                                        tunnelDownFunc tunnel_down,
                                                        std::function<doctor::Report(const base::Context&)> doctor);

// The `report_send` action: the send runs detached from the request, within 120 s and the
// daemon's lifetime. A request whose report is empty carries none.
fleetReply fleetReportAction(const base::Context& lifetime, const fleetReportSendFunc& send,
                             const guardianapi::FleetRequest& request);

base::Status validateFleetReportDraft(const guardianapi::FleetReportDraft& draft);
// The checks' texts redacted in one pass, their phrases dropped; compact JSON.
base::Result<std::string> redactedDoctorJSON(const doctor::Report& report);
// Sealed within MaxReportBlob: rows from the end, then `explain`, then the doctor report go.
base::Result<std::string> buildDiagnostic(const std::string& id, const fleet::MemberKey& key, fleet::Diagnostic report);

std::string fleetOutboxDir(const std::string& config_path);
base::Status queueFleetReport(const std::string& config_path, const std::string& id, const std::string& blob);
// File names, oldest first (by modification time, then name).
std::vector<std::string> fleetOutboxEntries(const std::string& config_path);
// Stores each queued report of this membership, oldest first, stopping at the first failure.
void flushFleetOutbox(const base::Context& ctx, const std::string& config_path, const blobPutFunc& put,
                      const fleet::MemberKey& key);

}  // namespace trelm::guardian
