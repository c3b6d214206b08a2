// The "First run" commands.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command setupCommand();
Command probeCommand();
Command routerCommand();
Command trelmlinkCommand();
Command uninstallCommand();

}  // namespace trelm::cli
