// The action of a command whose subsystem this build does not have yet: it says so in one
// line and ends with its own exit status, so scripts can tell it from a failure of the work.
#pragma once

#include <string>

#include "cli/shared/parser.h"

namespace trelm::cli {

// EX_UNAVAILABLE of sysexits: the service the command needs is not there.
inline constexpr int kUnavailableExitCode = 69;

// "trelm <words> is not available in this build", exit status kUnavailableExitCode.
Action unavailableAction(std::string words);

}  // namespace trelm::cli
