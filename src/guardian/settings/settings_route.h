// "/v1/settings": the UDP mode and the named SOCKS5 egresses of the configuration, and the
// automatic-update switch of the Guardian's settings file. A configuration change restarts a
// running, protected Core behind the route barrier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/contract/settings_controller.h"

namespace trelm::guardian {

struct SettingsRouteOptions {
  std::string config_path;
  // The local settings file; localsettings::Path when absent.
  std::function<std::string()> settings_path;
  // Absent: a change waits for the next Core start.
  SettingsController* controller = nullptr;
  // Held by every write of the configuration and of the settings file, which the servers
  // route writes too.
  ConfigEditLock& edit_lock;
};

// The peer was admitted already. The configuration path, then the method, then the body.
base::http::Response ServeSettings(const SettingsRouteOptions& options, const base::Context& ctx,
                                   const base::http::Request& request);

}  // namespace trelm::guardian
