// `trelm fleet`, and its subcommands in the order help lists them.
#pragma once

#include <vector>

#include "cli/shared/parser.h"

namespace trelm::cli {

Command fleetCommand();
std::vector<Command> fleetCommands();

}  // namespace trelm::cli
