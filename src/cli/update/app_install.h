// `trelm app-install`: the unified layout installed from a Trelm.app bundle, with the upgrade
// plan that fits the Mac and the menu-bar agent reloaded afterwards.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

base::Status appInstallAction(Invocation& inv);

// Whether protection is meant to be on: the Guardian's own store when it reads, else the
// Guardian's status on its socket.
bool upgradeDesiredOn(const base::Context& ctx);

}  // namespace trelm::cli
