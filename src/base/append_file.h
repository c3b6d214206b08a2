// Opening a log file for appending without following a link in its place.
#pragma once

#include <string_view>

#include "base/error.h"

namespace trelm::base {

// Opens a log file for appending, creating it with `mode` (0600 unless said), and never
// through a symbolic link: a link at the path, wherever it points, fails with the one line
// "open <path>: refusing to write a log through a symbolic link". The descriptor is the
// caller's to close.
Result<int> OpenLogForAppend(std::string_view path, unsigned mode = 0600);

}  // namespace trelm::base
