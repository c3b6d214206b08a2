// The system behind the menu-bar agent's reload: the console user from /dev/console's owner,
// the user's home from the account database, launchctl, and the files of the user's
// LaunchAgents folder reached without following links.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cli/guardian/menu_reload.h"

namespace trelm::cli {

// "find console user: %w" when stat cannot run; "no logged-in console user" for root or
// nobody.
base::Result<int> consoleUserUID(const base::Context& ctx);

// launchctl answers these when a target is not loaded (or disabled).
bool menuTargetAbsent(std::string_view launchctlOutput);

// The deps over this system; the control lives as long as the program.
menuBootstrapDeps defaultMenuBootstrapDeps();

// The agent started or kicked for `uid`, never reloaded: what `up` asks once protection is on.
base::Status ensureMacOSMenuRunning(const base::Context& ctx, int uid);

}  // namespace trelm::cli
