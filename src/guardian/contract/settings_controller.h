// What the settings route asks of the protection controller: a restart of the running Core
// behind the route barrier, so that a changed configuration takes effect without a leak.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

class SettingsController {
 public:
  virtual ~SettingsController() = default;
  // "now" (restarted behind the barrier), "deferred" (a Core runs but was not restarted) or
  // "next_start" (no Core runs).
  virtual base::Result<std::string> RestartCoreForSettings(const base::Context& ctx) = 0;
};

}  // namespace trelm::guardian
