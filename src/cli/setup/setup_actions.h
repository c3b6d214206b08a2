// The actions of `setup`, `probe` and `trelmlink`.
#pragma once

#include <string_view>

#include "cli/shared/parser.h"

namespace trelm::cli {

// Writes (or updates) the configuration from a link, checks that the server answers and
// installs the Guardian's service; the branch for router mode runs only when platform is
// "linux".
Action setupActionFor(std::string_view platform);
base::Status probeAction(Invocation& inv);
base::Status linkAction(Invocation& inv);

}  // namespace trelm::cli
