// Running this program's own command line with --json and wrapping what it printed, so an
// agent sees exactly the report a user gets from the same command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/records.h"

namespace trelm::mcp {

inline constexpr std::chrono::seconds kSelfRunLimit{60};
inline constexpr std::string_view kCLIHint = "run the matching trelm CLI command directly for more detail";
inline constexpr std::string_view kInstalledHint = "run trelm from an installed binary";

// The absolute form of a started path: itself when absolute, else joined to `cwd` with a
// leading "./" dropped. Errors: "cannot find executable path" when none is known, the
// working directory's failure when it is needed and unknown.
base::Result<std::string> AbsoluteExecutable(const std::optional<std::string>& started,
                                             const base::Result<std::string>& cwd);

// This program's path made absolute against the working directory.
base::Result<std::string> ExecutablePath();

struct SelfRun {
  base::Result<std::string> executable = ExecutablePath();
  std::chrono::nanoseconds limit = kSelfRunLimit;
};

// Runs the executable with `args` (no shell, empty input, output and error output captured
// together, in a process group of its own killed whole at the limit or when ctx ends) and
// judges what it printed. Never fails: every failure is inside the record with ok false.
JSONCommandOut runTRELMJSONCommand(const base::Context& ctx, const SelfRun& run,
                                   const std::vector<std::string>& args);

}  // namespace trelm::mcp
