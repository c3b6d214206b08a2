// The hidden entries of the daemons: the Guardian launchd runs, the Core in the foreground, and
// the TUN device alone for bring-up.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command guardianCommand();
Command runCommand();
Command debugTunCommand();

}  // namespace trelm::cli
