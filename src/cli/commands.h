// The command records, one builder per command.
#pragma once

#include "cli/parser.h"

namespace trelm::cli {

// The Guardian, the root daemon launchd runs (hidden).
Command guardianCommand();
// The Core in the foreground (hidden).
Command runCommand();
// Only the TUN device, for bring-up (hidden).
Command debugTunCommand();

}  // namespace trelm::cli
