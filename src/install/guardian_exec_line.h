// A Guardian exec line checked before it becomes the launchd unit: it must start one of the
// two trusted trelm executables with exactly the Guardian's own arguments, so a caller cannot
// make root's daemon run another program or listen elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::install {

struct guardianExecStart {
  std::string Executable;
  std::string ConfigPath;
};

// Accepts "<trusted executable> guardian --config <absolute path> --listen-dns 127.0.0.1:53".
// The executable is matched as a prefix followed by one space, which lets the runtime's path
// hold a space; the rest is split at runs of white space.
base::Result<guardianExecStart> parseGuardianExecStart(std::string_view line);

// Checks the line, then writes the Guardian's unit and its logs from what it names.
base::Status WriteUnit(std::string_view exec_line);

}  // namespace trelm::install
