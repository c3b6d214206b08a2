// `trelm reconnect`: asks the Guardian for a manual recovery and follows it until it ends; a
// Guardian that is not there is bypassed by asking an older direct Core to reconnect.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardianapi/client.h"

namespace trelm::cli {

struct reconnectDeps {
  std::shared_ptr<const guardianapi::Client> recovery;
  std::ostream* out = nullptr;  // none: the output is discarded
  std::function<base::Status(const base::Context&, base::Duration)> wait;  // none: a timer
  // Asks the Core itself, for a Guardian that is not there.
  std::function<base::Status(const base::Context&, bool json, std::ostream& out)> directReconnect;
  // The longest the poll follows one recovery.
  base::Duration pollLimit = std::chrono::seconds(75);
};

base::Status reconnectWithDependencies(const base::Context& ctx, bool json,
                                       const reconnectDeps& deps);

// The direct reconnect of an older Core unit: unless `unit_installed`, "not configured yet".
base::Status directCoreReconnect(const base::Context& ctx, bool json, std::ostream& out,
                                 bool unit_installed, const std::string& core_socket);

// `reconnect --check`: whether the running version supports a safe reconnect.
base::Status reconnectCheck(const base::Context& ctx, const guardianapi::Client& recovery,
                            const std::string& core_socket);

}  // namespace trelm::cli
