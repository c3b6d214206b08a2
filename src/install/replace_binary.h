// Putting an executable at its final path in one rename: the bytes go to a temporary file
// ".trelm-<random>" beside the target, which gets mode 0755 and is flushed before it replaces
// the target, so the target is only ever the old executable or the complete new one. A process
// running the old file keeps running it; the next start runs the new one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::install {

// Writes `bytes` as the executable at `target`, creating its folder (0755) when missing.
base::Status ReplaceBinary(const std::string& target, std::string_view bytes);
// The same with the bytes of the file `source`.
base::Status copyExecutable(const std::string& source, const std::string& target);

// The running program's own path: `reported` (what the system says this executable is) made
// absolute against `working_dir` with a leading "./" dropped; empty when nothing is reported.
std::string selfExecutablePath(std::string_view reported, std::string_view working_dir);

// Copies the running program to `target` unless it already runs from there; returns `target`.
base::Result<std::string> selfInstallTo(std::string_view self, const std::string& target);
// selfInstallTo kLegacyExecutable ("/usr/local/bin/trelm", also a Linux server host's) from the path the system reports for this process.
base::Result<std::string> SelfInstall();

}  // namespace trelm::install
