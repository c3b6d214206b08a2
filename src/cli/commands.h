// The command records, one builder per command.
#pragma once

#include "cli/parser.h"

namespace trelm::cli {

// The Core in the foreground (hidden).
Command runCommand();
// Only the TUN device, for bring-up (hidden).
Command debugTunCommand();

}  // namespace trelm::cli
