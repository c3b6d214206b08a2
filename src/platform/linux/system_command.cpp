#include "platform/system_command.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace trelm::platform {

std::string StandinPath() {
  if (const char* configured = std::getenv(std::string(kStandinEnv).c_str());
      configured != nullptr && *configured != '\0') {
    return configured;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(kStandinName);  // left to the search path
  return (self.parent_path() / kStandinName).string();
}

base::ProcessSpec SystemCommand(std::string_view name, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.path = StandinPath();
  spec.args.reserve(args.size() + 1);
  spec.args.push_back(std::filesystem::path(name).filename().string());
  for (auto& arg : args) spec.args.push_back(std::move(arg));
  return spec;
}

base::Result<base::ProcessResult> RunSystemCommand(const base::Context& ctx,
                                                   std::string_view name,
                                                   std::vector<std::string> args,
                                                   CommandStreams streams) {
  base::ProcessSpec spec = SystemCommand(name, std::move(args));
  if (streams == CommandStreams::kCombined) {
    spec.Combined();
  } else {
    spec.stderr_to = base::Output::Discard();
  }
  return base::RunProcess(ctx, std::move(spec));
}

}  // namespace trelm::platform
