// What the Guardian's update phase and the installed versions say about the menu.
#pragma once

#include <cstdint>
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

namespace trelm::menu {

// The status line of a running update: installing is none without a status, else whether the
// Guardian's phase shows the version switch.
std::string updateStageText(const std::optional<bool>& installing,
                            const std::optional<std::string>& progress,
                            std::int64_t elapsedSeconds);

// The rest of the last "⏳ downloaded " line of the update log, none when there is none.
std::optional<std::string> lastDownloadProgressLine(const std::optional<std::string>& log);

}  // namespace trelm::menu
