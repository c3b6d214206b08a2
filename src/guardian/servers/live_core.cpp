/*
 * Binds a control socket path into the functions the servers route calls, each keeping its own
 * copy of the path and asking the Core afresh on each call. It also turns a failed switch's error
 * into the code the reply carries.
 */
#include "guardian/servers/live_core.h"

#include "coreapi/client.h"
#include "coreapi/server_switch.h"
#include "guardian/servers/switch_flag.h"

namespace trelm::guardian {

SwitchInFlight& ProcessSwitchInFlight() {
  // One flag for the whole process, built on the first call; callers share it by reference.
  static SwitchInFlight flag;
  return flag;
}

CoreStatusReader LiveCoreStatus(std::string socket) {
  return [socket = std::move(socket)]() -> std::optional<CoreLiveStatus> {
    auto report = coreapi::FetchStatusReport(socket);
    if (!report) return std::nullopt;
    return CoreLiveStatus{.ServerHost = report->Server,
                          .TransportDigest = report->TransportDigest,
                          .UDPMode = report->UDPMode,
                          .PeakBPS = report->PeakBPS,
                          .PeakAt = report->PeakAt};
  };
}

ServerProbe LiveServerProbe(std::string socket) {
  return [socket = std::move(socket)](const std::string& host, int port) {
    return coreapi::ProbeControl(socket, host, port);
  };
}

// The clock is captured by reference, so it must outlive the returned function.
ServerSwitch LiveServerSwitch(std::string socket, base::Clock& clock) {
  return [socket = std::move(socket), &clock](const std::string& name, const std::string& link,
                                              const std::string& udp) {
    return coreapi::SwitchServer(coreapi::LiveSwitchDeps(socket, clock), name, link, udp);
  };
}

std::string SwitchOutcomeCode(const base::Error& err) {
  if (base::Is(err, coreapi::ErrSwitchArmFailed)) return "arm_failed";
  if (base::Is(err, coreapi::ErrSwitchRolledBack)) return "rolled_back";
  if (base::Is(err, coreapi::ErrSwitchRollbackFailed)) return "rollback_failed";
  if (base::Is(err, coreapi::ErrSwitchCommitFailed)) return "commit_failed";
  // An error with none of the four tags ends here.
  return "servers_hot_switch_failed";
}

}  // namespace trelm::guardian
