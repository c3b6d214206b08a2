// Flags written after a command's positional arguments. The parser stops at the first
// positional argument (so a link or pattern beginning with "-" after it stays an argument
// of its own), which leaves "trelm server add '<link>' --name home" to the command itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::cli {

struct trailingFlags {
  std::vector<std::string> positional;
  // By flag name, leading dashes stripped; a boolean flag's value is "true" or "false".
  std::map<std::string, std::string, std::less<>> values;
};

// An argument that does not start with "-", or is exactly "-", is positional. Otherwise the
// leading dashes are stripped and the rest split at the first "=": a valued flag takes the
// text after "=" or else the next argument ("--%s needs a value"); a boolean flag is "true",
// or the value after "=" read as the command line reads boolean flags; any other name fails
// "unknown flag %s" with the argument as written. A later occurrence replaces an earlier one.
base::Result<trailingFlags> flagsAfterArgs(const std::vector<std::string>& args,
                                           const std::vector<std::string>& valued,
                                           const std::vector<std::string>& boolean);

// The text of outside input as an error message shows it: unchanged when it is short and
// printable, else quoted with its control bytes escaped and cut, so a terminal escape
// sequence or a pasted megabyte never reaches the terminal as it is.
std::string shownArgument(std::string_view text);

}  // namespace trelm::cli
