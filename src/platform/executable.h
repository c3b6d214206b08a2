// The path this program was started from, as the system handed it to exec: relative when
// the starter gave a relative path, never with links resolved.
#pragma once

#include <optional>
#include <string>

namespace trelm::platform {

// Empty when the system does not say.
std::optional<std::string> StartedExecutable();

}  // namespace trelm::platform
