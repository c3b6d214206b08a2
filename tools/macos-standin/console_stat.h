// stat in the one form the product runs, "stat -f %u /dev/console": the user at the console.
// A test names that user by writing what stat should print into "console-user" in the state
// folder (printed as written, so a test can also make it print a name or nothing); otherwise
// the owner of /dev/console is printed.
#pragma once

#include <string>
#include <vector>

namespace trelm::standin {

inline constexpr const char* kConsoleUserFile = "console-user";

int Stat(const std::vector<std::string>& args);

}  // namespace trelm::standin
