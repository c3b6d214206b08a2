// The one way the product runs a macOS system command (route, ifconfig, netstat, pfctl, ...)
// with its macOS arguments. On this Linux build every such command is answered by the
// macos-standin program, which takes the command's base name as its first argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace trelm::platform {

// Overrides where the stand-in is found (tests point it at the build tree).
inline constexpr std::string_view kStandinEnv = "TRELM_MACOS_STANDIN";
inline constexpr std::string_view kStandinName = "macos-standin";

// The stand-in program, always an absolute path: $TRELM_MACOS_STANDIN when it is an
// absolute path and either this process is not root or the file is owned by root and
// not writable by group or others; else "macos-standin" in the folder of this
// process's executable. Empty when neither can be found (running then fails).
std::string StandinPath();

namespace detail {
// StandinPath's choice from the override ("" when unset), the effective user and the
// path of this process's executable ("" when unknown).
std::string ChooseStandin(std::string_view override_path, unsigned euid, std::string_view self_exe);
}  // namespace detail

// A ProcessSpec that runs the macOS command `name` ("route", "/sbin/route", ...) with
// `args`. Both streams are captured separately; callers may change the ProcessSpec before running.
base::ProcessSpec SystemCommand(std::string_view name, std::vector<std::string> args = {});

enum class CommandStreams {
  kCombined,    // standard output and standard error interleaved in `output`
  kStdoutOnly,  // standard output in `output`, standard error discarded
  kSeparate,    // standard output in `output`, standard error in `error_output`
};

// Runs the command to its end. The error is only for a command that could not be started;
// how it ended is in the result (exit_code, Success(), Exit()).
base::Result<base::ProcessResult> RunSystemCommand(
    const base::Context& ctx, std::string_view name, std::vector<std::string> args,
    CommandStreams streams = CommandStreams::kCombined);

}  // namespace trelm::platform
