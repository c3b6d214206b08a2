// launchctl: a small service registry in the stand-in's state folder. "bootstrap system PLIST"
// starts the property list's program as a real process (with its environment variables and its
// standard output and error files) and records it under its label, "print system/LABEL"
// answers whether the label is loaded, "kickstart [-k] system/LABEL" starts the recorded job
// again (-k: stopping the running one first), "enable system/LABEL" succeeds, "bootout
// system/LABEL" stops the recorded process and forgets the label. A job whose property list
// says KeepAlive is kept by a small supervisor process of its own, which starts it again when
// it exits (with a SuccessfulExit dictionary saying false: only after an unsuccessful exit),
// recording each new process; bootout and kickstart end the supervisor first. Only root
// changes the system domain; anyone may print it. A user's GUI domain "gui/UID" takes a job
// through "asuser UID launchctl bootstrap gui/UID PLIST" (root) or from that user, and answers
// print, kickstart and bootout of "gui/UID/LABEL"; its programs run as that user. Output and
// exit statuses are launchctl's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace trelm::standin {

enum class KeepAlive { kNever, kAlways, kAfterFailure };

struct LaunchdJob {
  std::string label;
  std::vector<std::string> program;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string stdout_path;  // empty: /dev/null
  std::string stderr_path;
  KeepAlive keep_alive = KeepAlive::kNever;
  // The user whose GUI domain holds the job; 0 for the system domain.
  int uid = 0;
};

// The Label, ProgramArguments, EnvironmentVariables, StandardOutPath, StandardErrorPath and
// KeepAlive of a launchd property list (XML form), character references decoded.
base::Result<LaunchdJob> ParseLaunchdPlist(std::string_view xml);

int Launchctl(const std::vector<std::string>& args);

}  // namespace trelm::standin
