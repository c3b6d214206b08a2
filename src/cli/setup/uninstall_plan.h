// What `trelm uninstall` removes from a Mac: a fixed plan of launchctl commands and paths, the
// best-effort run of each command (a job that was never loaded is no failure, a user's agent
// is retried in that user's launchd context), the wait for the jobs to leave launchd, and the
// verdict of the Guardian's state on whether the uninstall may go on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::cli {

struct darwinUninstallPlan {
  std::vector<std::vector<std::string>> LaunchctlCommands;
  std::vector<std::string> RemovePaths;
  std::vector<std::string> KeepPaths;
};

// A console user is known when the uid is above 0 and the home is not empty.
darwinUninstallPlan buildDarwinUninstallPlan(int consoleUID, std::string_view consoleHome,
                                             bool unifiedLayout);

// The bootout of a "gui/UID/LABEL" target run again through "asuser UID"; none for any other
// command.
std::optional<std::vector<std::string>> asuserBootoutFallback(
    const std::vector<std::string>& words);

// The exit status a failed command's error carries; -1 when it did not exit on its own.
int commandExitCode(const base::Error& err);
// Marks a command's error with its exit status, for commandExitCode.
base::Error withExitCode(base::Error err, int code);

// Runs one command line: the first word is the program.
using commandRunner = std::function<base::Status(const std::vector<std::string>& words)>;

// Reports a failure on `out` instead of failing.
void runLaunchctlBestEffort(const commandRunner& run, const std::vector<std::string>& words,
                            std::ostream& out);

// Asks "launchctl print" of each target up to 20 times, `pause` apart, until it fails, and
// says which target is still loaded afterwards.
void waitForLaunchdTargetsGone(const commandRunner& run, const std::vector<std::string>& targets,
                               const std::function<void(std::chrono::milliseconds)>& pause,
                               std::ostream& out);

// The service targets of the plan's bootouts, in plan order.
std::vector<std::string> bootoutTargets(const darwinUninstallPlan& plan);

enum class uninstallGate {
  kRefuse,              // protection runs
  kTeardownFirst,       // no Guardian to trust: its barrier or DNS takeover may be stranded
  kProceed,             // the Guardian says protection is off
};

// The verdict for the Guardian's protection state; nullopt when it did not answer.
uninstallGate uninstallGateFor(const std::optional<std::string>& protectionState);

}  // namespace trelm::cli
