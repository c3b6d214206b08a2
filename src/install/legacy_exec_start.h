// What an installed unit of the older direct-Core daemon starts: whether one is on disk, and
// the first argument it passes to the program on the PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::install {

// A unit's property list is a few kilobytes; anything past this is not one.
inline constexpr std::size_t kMaxLegacyPlistBytes = 1 << 20;

// Either legacy property list exists.
bool UnitInstalled();

// The first of `paths` whose status query succeeds, or nothing.
std::optional<std::string> firstExistingPath(const std::vector<std::string>& paths);

// The first argument after "/usr/local/bin/trelm" in the first of `plists` that exists:
// "launchd 服务未安装" when none does, "读 %s: %w" when it cannot be read whole.
base::Result<std::string> execStartCmdFrom(const std::vector<std::string>& plists);
base::Result<std::string> ExecStartCmd();

}  // namespace trelm::install
