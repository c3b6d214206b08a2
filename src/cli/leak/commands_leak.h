// The leak checks and the deep test's root helper.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command leakCheckCommand();
Command leakcheckCommand();
Command leakAuditCommand();
Command leakcheckHelperCommand();

}  // namespace trelm::cli
