// What the daemon hands the local API: the owner it admits, the hooks it calls after changes,
// the versions it reports and the sources of the Core's live facts and the release check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "guardian/contract/controller.h"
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
};

}  // namespace trelm::guardian
