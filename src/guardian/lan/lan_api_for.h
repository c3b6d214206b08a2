// The LAN API as the Guardian builds it once at start: only in router mode, with the router
// identity beside the configuration; with a protection controller it also gets the trust
// store, the mode switch, the server list and the named-server switch.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/lan/lan_api.h"

namespace trelm::guardian::lan {

// The protection switch the API is given.
class LanController {
 public:
  virtual ~LanController() = default;
  virtual base::Status Down(const base::Context& ctx) = 0;
  virtual base::Status Up(const base::Context& ctx) = 0;
};

inline constexpr auto kModeChangeLimit = std::chrono::seconds(60);

// Up or Down under a 60 s deadline that the caller's end does not cut short.
std::function<base::Status(const base::Context&, bool)> ModeSetterFor(std::shared_ptr<LanController> controller);

struct LanAPIInputs {
  std::string config_path;
  std::string version;
  std::function<guardianapi::Status()> status;
  std::function<base::Result<guardianapi::CoreRuntime>(const base::Context&)> core;
  // May be null: the API then answers the router information alone.
  std::shared_ptr<LanController> controller;
  // The daemon's one edit lock, for the server switch and the trust store.
  ConfigEditLock& edit_lock;
  // The pairing's coexist window, for the management action "add_manager".
  std::function<void()> allow_next_manager_to_coexist;
};

// Null unless the configuration says router mode and the identity can be loaded or made (a
// failure is logged: the Guardian runs on without the LAN API).
std::shared_ptr<LanAPI> LanAPIFor(const config::Config& cfg, const LanAPIInputs& inputs);

}  // namespace trelm::guardian::lan
