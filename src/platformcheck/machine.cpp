// The live machine: macOS commands at their fixed paths, the process environment, the Core's
// control socket and the pf token file.
#include <sys/stat.h>

#include <cstdlib>

#include "base/strings.h"
#include "coreapi/client.h"
#include "platform/system_command.h"
#include "platformcheck/platformcheck.h"

namespace trelm::platformcheck {
namespace {

base::Result<std::string> RunCommand(const base::Context& ctx, std::string_view program,
                                     const std::vector<std::string>& args) {
  auto ran = platform::RunSystemCommand(ctx, program, args, platform::CommandStreams::kCombined);
  // An ended time limit shows as the context's own error, whatever the program did.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!ran) return base::Fail(ran.error());
  if (auto exit = ran->Exit(); !exit) return base::Fail(exit.error());
  return std::string(base::TrimSpace(ran->output));
}

}  // namespace

Machine LiveMachine() {
  return Machine{
      .run = RunCommand,
      .getenv = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .tun_name =
          [](const base::Context& ctx) {
            auto state = coreapi::FetchRuntimeStateContext(ctx, std::string(coreapi::kCoreSocketPath));
            return state ? state->TunName : std::string();
          },
      .token_file_exists =
          [] {
            struct stat st {};
            return ::stat(coreapi::PFTokenPath().c_str(), &st) == 0;
          },
  };
}

std::vector<doctor::Check> Collect(const base::Context& ctx) { return Collect(ctx, LiveMachine()); }

}  // namespace trelm::platformcheck
