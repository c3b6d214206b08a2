// The subcommands of `trelm fleet`, in the order help lists them.
#pragma once

#include <vector>

#include "cli/parser.h"

namespace trelm::cli {

std::vector<Command> fleetCommands();

}  // namespace trelm::cli
