// What the Guardian's update phase and the installed versions say about the menu.
#pragma once

#include <optional>
#include <string>

namespace trelm::menu {

// "Updating trelm…" (localized) while the phase shows a version switch, else none.
std::optional<std::string> updatingBanner(const std::optional<std::string>& phase);

// The installed pieces disagree about their version outside an update: the user should
// repair. False without a runtime version.
bool repairActionNeeded(const std::optional<std::string>& bundleVersion,
                        const std::optional<std::string>& runtimeVersion,
                        const std::optional<std::string>& coreVersion,
                        const std::optional<std::string>& phase);

}  // namespace trelm::menu
