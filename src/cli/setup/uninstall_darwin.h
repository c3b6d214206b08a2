// `trelm uninstall` on a Mac: the programs and launchd jobs removed, the configuration and
// the Guardian's state folder kept.
#pragma once

#include <ostream>

#include "base/context.h"
#include "base/error.h"

namespace trelm::cli {

base::Status uninstallDarwinAction(const base::Context& ctx, std::ostream& out,
                                   std::ostream& err);

// Deletes the entry at an absolute path and everything under it, reaching it through folders
// opened without following links: a link the user planted on the way is never followed. A
// missing entry counts as deleted.
base::Status removePlanPath(const std::string& path);

}  // namespace trelm::cli
