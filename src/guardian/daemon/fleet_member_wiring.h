// The member side of the fleet as the daemon runs it: the manifest puller with its status
// reports (a worker of its own) and the report sender (an object the local API calls).
#pragma once

#include <memory>
#include <string>

#include "guardian/fleet/manifest_puller.h"
#include "guardian/fleet/report_sender.h"

namespace trelm::guardian {

class ManagerCell;
class TunnelWatch;

struct FleetMemberWorkers {
  std::shared_ptr<fleetPuller> puller;
  std::shared_ptr<fleetReportSender> sender;
};

// Both on the Core's control socket and the tunnel; the protection test, the restart for
// changed settings and the doctor's status go through the Manager once it exists.
FleetMemberWorkers NewLiveFleetMember(const std::string& config_path, const std::string& version,
                                      std::shared_ptr<const ManagerCell> cell, std::shared_ptr<TunnelWatch> watch);

}  // namespace trelm::guardian
