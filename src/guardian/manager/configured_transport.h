// The transport the configuration names, read afresh on every call, so that an adopted Core
// running other links than the file names is recognised and replaced.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "guardian/manager/collaborators.h"

namespace trelm::guardian {

// None when the file cannot be read or parsed, names no server link, or configures more than
// one transport.
std::function<std::optional<ConfiguredTransport>()> ConfiguredTransportFrom(std::string config_path);

}  // namespace trelm::guardian
