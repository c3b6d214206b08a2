// Removing what an uninstall or a menu-agent reset planned to remove.
#pragma once

#include <string>

#include "base/error.h"

namespace trelm::cli {

// Deletes the entry at an absolute path and everything under it, reaching it through folders
// opened without following links: a link the user planted on the way is never followed. A
// missing entry counts as deleted.
base::Status removePlanPath(const std::string& path);

}  // namespace trelm::cli
