#include "platform/system_command.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace trelm::platform {
namespace {

// A root process runs the override only when nobody but root could have put it there
// or changed it since.
bool RootMayRun(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

std::string SelfExecutable() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

}  // namespace

namespace detail {

std::string ChooseStandin(std::string_view override_path, unsigned euid, std::string_view self_exe) {
  const std::string wanted(override_path);
  if (wanted.starts_with('/') && (euid != 0 || RootMayRun(wanted))) return wanted;
  if (!self_exe.starts_with('/')) return {};
  return (std::filesystem::path(self_exe).parent_path() / kStandinName).string();
}

}  // namespace detail

std::string StandinPath() {
  const char* configured = std::getenv(std::string(kStandinEnv).c_str());
  return detail::ChooseStandin(configured == nullptr ? "" : configured, ::geteuid(), SelfExecutable());
}

base::ProcessSpec SystemCommand(std::string_view name, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.path = StandinPath();
  spec.args.reserve(args.size() + 1);
  spec.args.push_back(std::filesystem::path(name).filename().string());
  for (auto& arg : args) spec.args.push_back(std::move(arg));
  // A Ctrl-C reaches the terminal's whole process group: a route command of the restore must
  // not die with it, or its route stays. Blocked from the start, as a group of its own is
  // only made once the child runs.
  spec.new_process_group = true;
  spec.blocked_signals = {SIGINT, SIGQUIT, SIGHUP};
  return spec;
}

base::Result<base::ProcessResult> RunSystemCommand(const base::Context& ctx,
                                                   std::string_view name,
                                                   std::vector<std::string> args,
                                                   CommandStreams streams) {
  base::ProcessSpec spec = SystemCommand(name, std::move(args));
  if (spec.path.empty()) {
    return base::Fail(base::Errorf("run {}: the folder of the running executable is unknown, so {} cannot be found",
                                   name, kStandinName));
  }
  if (streams == CommandStreams::kCombined) {
    spec.Combined();
  } else if (streams == CommandStreams::kStdoutOnly) {
    spec.stderr_to = base::Output::Discard();
  }
  return base::RunProcess(ctx, std::move(spec));
}

}  // namespace trelm::platform
