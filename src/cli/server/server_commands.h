// The subcommands of `trelm server`: the client's own server list, deploying a server from
// this machine, and the commands that run on the Linux proxy server itself.
#pragma once

#include <string>
#include <vector>

#include "cli/shared/parser.h"

namespace trelm::cli {

std::vector<Command> serverCommands();

// The server configuration flag ("--config", "-c") of the server host's commands.
Flag serverConfigFlag(std::string usage = "server config path");
// The flags of a new share or invite, the same under `server` and under `user` and `invite`.
std::vector<Flag> shareFlags();

}  // namespace trelm::cli
