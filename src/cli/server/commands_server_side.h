// The "Server side" commands that run on a Linux proxy server.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command serverCommand();
Command inviteCommand();
Command userCommand();
Command serveCommand();

}  // namespace trelm::cli
