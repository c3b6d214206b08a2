// The Guardian's view of the system DNS takeover over the installer's DNS functions: each call
// reports "managed", "unmanaged" or, when it failed, "unknown", with the service and its
// servers as last read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/dns_takeover.h"

namespace trelm::guardian {

struct DNSStatus {
  std::string State = "unknown";
  std::string Service;
  std::vector<std::string> Servers;
  bool operator==(const DNSStatus&) const = default;
};

struct DNSResult {
  DNSStatus status;
  base::Status result = base::Ok();
};

class DNSManager {
 public:
  virtual ~DNSManager() = default;
  // The state assumed before anything was looked at.
  virtual DNSStatus Baseline() = 0;
  virtual DNSResult EnsureManaged(const base::Context& ctx) = 0;
  virtual DNSResult Inspect(const base::Context& ctx) = 0;
  virtual DNSResult Restore(const base::Context& ctx) = 0;
};

// The installer call a manager step makes: (context, service) -> the installer's outcome.
using InstallerDNSCall = std::function<install::DNSOutcome(const base::Context&, std::string_view)>;

struct InstallerDNSCalls {
  InstallerDNSCall ensure = install::EnableDNSContext;
  InstallerDNSCall inspect = install::InspectDNSContext;
  InstallerDNSCall restore = install::DisableDNSContext;
};

// The macOS manager for `service` (empty: the service of the current default route).
std::unique_ptr<DNSManager> NewPlatformDNSManager(std::string service,
                                                  InstallerDNSCalls calls = {});

// A state outside the four published values reads "unknown".
std::string NormalizedDNSState(std::string_view state);

}  // namespace trelm::guardian
