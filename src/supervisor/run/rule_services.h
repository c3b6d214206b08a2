// The rule services of a running Core: the router rebuilt from the configuration file as it
// is now, the reload that swaps it into the dialer, and the user's current rule patterns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "route/router.h"
#include "supervisor/run/options.h"

namespace trelm::supervisor::detail {

struct runRuleServices {
  // A new router, or why none could be built (the current one stays).
  std::function<base::Result<route::Router>()> rebuild;
  // Rebuilds and, on success, replaces the dialer's router in one step.
  std::function<base::Status()> reload;
  // The direct and proxy patterns of the user's rules, as the file has them now.
  std::function<std::vector<std::string>()> current_rules;
};

// The configuration file at options.ConfigPath read and parsed again with the fleet's shared
// rules beside it (the running configuration when there is no path), and the China lists of
// the running configuration's data directory, in global mode when `global`.
base::Result<route::Router> rebuildRouter(const config::Config& running, bool global,
                                          const Options& options);

// Every direct and proxy pattern of the user's rules in the file at config_path, or of the
// running configuration when the file cannot be read or parsed; shared rules excluded.
std::vector<std::string> currentRules(const config::Config& running,
                                      const std::string& config_path);

// `running` and `options` must outlive the services.
runRuleServices startRunRuleServices(const config::Config& running, bool global,
                                     const Options& options,
                                     std::shared_ptr<dialer::Dialer> dialer);

}  // namespace trelm::supervisor::detail
