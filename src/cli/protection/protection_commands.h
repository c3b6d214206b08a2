// The protection commands.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command upCommand();
Command downCommand();
Command reconnectCommand();
Command statusCommand();

}  // namespace trelm::cli
