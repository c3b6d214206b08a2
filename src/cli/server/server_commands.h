// The subcommands of `trelm server`: the client's own server list, deploying a server from
// this machine, and the commands that run on the Linux proxy server itself.
#pragma once

#include <vector>

#include "cli/shared/parser.h"

namespace trelm::cli {

std::vector<Command> serverCommands();

}  // namespace trelm::cli
