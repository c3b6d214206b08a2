// The Guardian's own output appended to a log file: the file is created with mode 0600 (an
// existing one is narrowed to 0600) and opened for appending, never through a symbolic link,
// and the given descriptors (standard output and standard error) are made to write into it.
#pragma once

#include <initializer_list>
#include <string>

#include "base/error.h"

namespace trelm::guardian {

base::Status AppendOutputToLogFile(const std::string& path, std::initializer_list<int> fds = {1, 2});

}  // namespace trelm::guardian
