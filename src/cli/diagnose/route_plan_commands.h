// `trelm darwin-plan` and `trelm router-plan`: the system commands protection would run,
// printed without running or changing anything.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "cli/shared/parser.h"
#include "config/config.h"

namespace trelm::cli {

base::Status darwinPlanAction(Invocation& inv);
base::Status routerPlanAction(Invocation& inv);

// The router plan of a loaded configuration on `out`. When the mode is not router, a note
// goes first, and it is all that is written when the plan cannot be made.
base::Status writeRouterPlan(std::ostream& out, const config::Config& cfg, std::string_view tun,
                             std::string_view lanIfaces);

}  // namespace trelm::cli
