// The command tree of `trelm`: one executable that is the command line, the Guardian and the
// Core. Every command is in the tree; one whose subsystem is missing says so when run.
#pragma once

#include "cli/shared/parser.h"
#include "cli/shared/version.h"

namespace trelm::cli {

// The application: name, usage, version, root action and the 44 commands in their order.
App New();

}  // namespace trelm::cli
