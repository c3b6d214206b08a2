// The overlay networks present on this machine, read from its interfaces and their
// addresses, and the log line written when that set changes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "overlay/tenant.h"

namespace trelm::supervisor {

// Every interface's (macOS) name and the addresses of its IPv4 and IPv6 prefixes.
base::Result<overlay::Signals> HostInterfaceSignals();

// Logs the present names when they differ from the last ones logged.
class OverlayChangeLog {
 public:
  void Log(const std::vector<overlay::Tenant>& present);

 private:
  std::mutex mu_;
  std::string names_;  // sorted, comma-joined; empty at first
};

// The tenants present now; none (logged) when the interfaces cannot be listed. May run from
// several tasks at once.
std::vector<overlay::Tenant> DetectOverlayTenants();

}  // namespace trelm::supervisor
