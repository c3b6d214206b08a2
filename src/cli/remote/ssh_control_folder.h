// The removal of an ssh control folder at the end of a command. A master told to exit unlinks
// its own socket as it ends, at the same time as the folder goes; the socket gone between the
// folder's listing and its removal must still leave no folder behind.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "base/error.h"

namespace trelm::cli {

// One pass over the folder and what it holds, and what stopped it.
using folderRemoval = std::function<std::error_code(const std::string& dir)>;

// A few passes cover a master or two ending during the removal; a cause that stays is reported.
inline constexpr int kControlFolderPasses = 5;

base::Status removeSSHControlFolder(const std::string& dir);
base::Status removeSSHControlFolder(const std::string& dir, const folderRemoval& pass);

}  // namespace trelm::cli
