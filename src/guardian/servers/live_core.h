// What the server list and the switch need of the running Core, read over its control socket:
// the few facts of its status report, a reachability probe of one server, and the hot switch.
// Each is a plain function so the route is tested with a fake Core.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time_text.h"
#include "coreapi/records.h"

namespace trelm::guardian {

struct CoreLiveStatus {
  std::string ServerHost;
  std::string TransportDigest;
  std::string UDPMode;
  std::int64_t PeakBPS = 0;
  base::TimePoint PeakAt = base::ZeroTime();
};

// The Core's facts, or none when it did not answer.
using CoreStatusReader = std::function<std::optional<CoreLiveStatus>()>;
using ServerProbe = std::function<base::Result<coreapi::ProbeResult>(const std::string& host, int port)>;
// Moves the running Core to these links; the error carries the outcome tag.
using ServerSwitch =
    std::function<base::Status(const std::string& name, const std::string& link, const std::string& udp)>;

CoreStatusReader LiveCoreStatus(std::string socket);
ServerProbe LiveServerProbe(std::string socket);
ServerSwitch LiveServerSwitch(std::string socket, base::Clock& clock = base::RealClock());

// "arm_failed", "rolled_back", "rollback_failed", "commit_failed" or
// "servers_hot_switch_failed", from the tag the switch's error carries.
std::string SwitchOutcomeCode(const base::Error& err);

}  // namespace trelm::guardian
