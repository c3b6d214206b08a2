// Before an update activates anything, the new version's program proves it runs here: started
// as the Guardian would start it (as root, from its installed runtime folder) it must answer
// with the package's version within a bound. A program that cannot start at all would
// otherwise be what launchd and every `trelm` command run after the switch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

// Long enough for a cold disk and a loaded machine; a program that answers its version takes
// milliseconds.
inline constexpr std::chrono::seconds kRunnableCheckBound{15};

// Runs `executable --version` with an empty environment and requires exactly
// "trelm version <version>\n" on standard output within the bound; anything else is the
// update failure "update_package_not_runnable", whose cause says what the program did.
base::Status ProveRunnable(const base::Context& ctx, const std::string& executable, std::string_view version);

}  // namespace trelm::guardian
