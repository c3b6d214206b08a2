// launchctl: a small service registry in the stand-in's state folder. "bootstrap system PLIST"
// starts the property list's program as a real process and records it under its label,
// "print system/LABEL" answers whether the label is loaded, "bootout system/LABEL" stops the
// recorded process and forgets the label; output and exit statuses are launchctl's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::standin {

struct LaunchdJob {
  std::string label;
  std::vector<std::string> program;
};

// The Label and ProgramArguments of a launchd property list (XML form).
base::Result<LaunchdJob> ParseLaunchdPlist(std::string_view xml);

int Launchctl(const std::vector<std::string>& args);

}  // namespace trelm::standin
