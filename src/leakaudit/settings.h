// The leak audit's settings as the command line gives them, checked before anything is
// captured; each failure is the message the command ends with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::leakaudit {

inline constexpr std::chrono::minutes kMaxWindow{10};

// "test", "install", "upgrade" or "reset", exactly.
base::Status checkOperation(std::string_view operation);
// More than zero and at most ten minutes.
base::Status checkWindow(std::chrono::nanoseconds window);
// Global unicast addresses without a zone (private ranges are fine), mapped ones unmapped.
base::Result<std::vector<base::IPAddr>> parseTargets(const std::vector<std::string>& targets);

// The user's own source-address echo receiver the wrapper asks during the maintenance.
struct maintenanceProbeConfig {
  std::string URL;
  base::IPAddr Receiver;  // unmapped
  base::IPAddr Expected;  // unmapped
  std::string DialAddress;  // every connection goes here, whatever host the URL names
};

// Loopback and the documentation ranges: the only receivers plain HTTP may reach.
bool auditLabAddress(const base::IPAddr& addr);

base::Result<maintenanceProbeConfig> newMaintenanceProbe(std::string_view url,
                                                         std::string_view probeIP,
                                                         std::string_view expectedIP);

// No probe when all three are empty; a probe only with a wrapped command, a URL and an
// expected address, and never to a loopback receiver.
base::Result<std::optional<maintenanceProbeConfig>> auditProbeConfig(std::string_view url,
                                                                     std::string_view probeIP,
                                                                     std::string_view expectedIP,
                                                                     bool wrapped);

}  // namespace trelm::leakaudit
