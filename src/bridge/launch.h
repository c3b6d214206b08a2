// The launcher's whole run: resolve the current runtime version, open its executable and
// check the opened file itself, then replace this process with that very file (exec through
// the descriptor), so nothing can be swapped in between the checks and the exec.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/sys.h"

namespace trelm::bridge {

struct Handover {
  Sys sys;
  // Opens the executable read-only (links followed) for the exec; a descriptor.
  std::function<base::Result<int>(const std::string& path)> Open;
  // What the opened file is.
  std::function<base::Result<FileInfo>(int fd)> StatOpened;
  // Replaces the process image with the opened file; returns only on failure.
  std::function<base::Error(int fd, const std::vector<std::string>& argv, char** envp)> Exec;
  // Writes to standard error.
  std::function<void(std::string_view)> WriteError;
  // The version an unfinished update ends on, when one does (absent: none is looked for).
  std::function<std::optional<std::string>()> UnsettledFromVersion;
  // Whether the program at the path starts and answers "--version" as trelm does, within a bound.
  std::function<bool(const std::string& executable, char** envp)> AnswersVersion;
};

// The operating system's calls; the exec is fexecve(3); the update journal is root's own.
Handover RealHandover();

// Runs the launcher with its own argument vector and environment; returns the exit status
// when the hand-over failed (it never returns otherwise with the real exec).
int Launch(const Handover& handover, std::string_view root, const std::vector<std::string>& args, char** envp);

// Starts `executable --version` as a child and waits at most `bound` for it to exit with status 0
// after writing a line that begins "trelm version "; a child still running then is killed.
bool ProgramAnswersVersion(const std::string& executable, char** envp, std::chrono::milliseconds bound);

}  // namespace trelm::bridge
