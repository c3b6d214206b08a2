/*
 * Connects the fleet member's puller and report sender to the rest of the daemon through
 * callbacks. The callbacks look up the Manager's controller and the tunnel's state at each call,
 * so both objects follow changes made after they were built. They capture shared pointers and
 * string copies, since they go on being called after this function has returned.
 */
#include "guardian/daemon/fleet_member_wiring.h"

#include "coreapi/client.h"
#include "doctor/judge.h"
#include "guardian/contract/settings_controller.h"
#include "guardian/daemon/lifecycle.h"
#include "guardian/doctor/collect.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/process/runner.h"
#include "guardian/watch/tunnel_watch.h"

namespace trelm::guardian {

FleetMemberWorkers NewLiveFleetMember(const std::string& config_path, const std::string& version,
                                      std::shared_ptr<const ManagerCell> cell, std::shared_ptr<TunnelWatch> watch) {
  auto is_protected = [cell] { return cell && cell->Protected(); };
  tunnelDownFunc tunnel_down = [watch]() -> std::optional<guardianapi::TunnelDown> {
    return watch ? watch->CurrentDown() : std::nullopt;
  };
  // A null cell, an empty cell and a controller that does not implement SettingsController all end
  // in the same error. The raw pointer outlives the temporary shared_ptr it came from, so it
  // relies on the cell keeping its own reference during the restart.
  auto restart = [cell](const base::Context& ctx) -> base::Result<std::string> {
    auto* settings = dynamic_cast<SettingsController*>(cell ? cell->ProtectionController().get() : nullptr);
    if (settings == nullptr) return base::Fail(base::Errorf("the protection manager is not running"));
    return settings->RestartCoreForSettings(ctx);
  };
  FleetMemberWorkers member;
  member.puller = newFleetPuller(config_path, is_protected, restart, tunnel_down);
  member.puller->version = version;
  const std::string socket(kDefaultControlSocket);
  member.puller->status = fleetStatusDeps{
      .runtime = [socket](const base::Context& ctx) { return coreapi::FetchRuntimeStateContext(ctx, socket); },
      .put = [](const base::Context& ctx, const std::string& id,
                const std::string& blob) { return putBlob(ctx, DialFunc(dialThroughTunnel), id, blob); },
      .deviceName = liveDeviceName,
  };
  auto doctor = [cell, config_path](const base::Context& ctx) {
    auto controller = cell ? cell->ProtectionController() : nullptr;
    // Without a controller the doctor still judges, on a default Status.
    const guardianapi::Status status = controller ? controller->Status() : guardianapi::Status{};
    return doctor::Judge(CollectDoctorFacts(ctx, config_path, status));
  };
  member.sender = newFleetReportSender(config_path, is_protected, tunnel_down, doctor);
  member.sender->version = version;
  return member;
}

}  // namespace trelm::guardian
