// The "Diagnose" commands other than the leak checks, and the hidden planning commands.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command doctorCommand();
Command explainCommand();
Command observeCommand();
Command appsCommand();
Command logsCommand();
Command reportsCommand();
Command darwinPlanCommand();
Command routerPlanCommand();

}  // namespace trelm::cli
