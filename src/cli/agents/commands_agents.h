// The commands for agents.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command inspectCommand();
Command capabilitiesCommand();
Command mcpCommand();

}  // namespace trelm::cli
