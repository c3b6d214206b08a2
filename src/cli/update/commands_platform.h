// Update and install.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command updateCommand();
Command appInstallCommand();

}  // namespace trelm::cli
