// The menu's phone link and the other desktop platforms' commands.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command phoneLinkCommand();
Command panelCommand();
Command trayCommand();
Command autostartCommand();

}  // namespace trelm::cli
