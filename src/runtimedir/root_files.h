// The file steps the runtime directory's operations share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::runtimedir {

// The target text of a symbolic link, without following it; none when it cannot be read.
std::optional<std::string> readLinkTarget(const std::string& link);
// Removes the entry with everything in it; a missing entry is success.
base::Status removeAll(const std::string& path);
base::Status setMode(const std::string& path, unsigned mode);

}  // namespace trelm::runtimedir
