/*
 * Supplies the real macOS side of the menu agent reload: launchctl and stat run as child
 * processes, the account database gives the home folder, and lstat answers whether a file is
 * there. defaultMenuBootstrapDeps bundles these into the struct that ensureMacOSMenuReloaded works
 * through, so the reload logic itself touches no system call. Finding the console user is a
 * separate step, whose uid the caller passes on.
 */
#include "cli/guardian/menu_agent_deps.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "base/system_error.h"
#include "cli/shared/remove_plan_path.h"
#include "platform/system_command.h"

namespace trelm::cli {
namespace {

class execMenuLaunchdControl final : public menuLaunchdControl {
 public:
  // Absence is recognised from launchctl's text, because a failed print alone does not say why it
  // failed. An answer outside the known phrases becomes an error, so that a refusal such as
  // "Operation not permitted" is not taken for an unloaded agent.
  base::Result<bool> Loaded(const base::Context& ctx, const std::string& target) override {
    auto ran = platform::RunSystemCommand(ctx, "launchctl", {"print", target});
    if (!ran) return base::Fail(ran.error());
    if (ran->Success()) return true;
    if (menuTargetAbsent(ran->output)) return false;
    return base::Fail(base::Errorf("launchctl print {}: {}: {}", target, ran->Exit().error(),
                                   base::TrimSpace(ran->output)));
  }
  base::Status Run(const base::Context& ctx, const std::vector<std::string>& args) override {
    auto ran = platform::RunSystemCommand(ctx, "launchctl", args);
    if (!ran) return base::Fail(ran.error());
    if (ran->Success()) return base::Ok();
    return base::Fail(base::Errorf("{}: {}", ran->Exit().error(), base::TrimSpace(ran->output)));
  }
};

base::Result<std::string> homeOfUID(int uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null result when no entry matches, so both are checked. pw_dir
  // points into the local buffer, hence the copy into a string on return.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || pw.pw_dir == nullptr) {
    return base::Fail(base::Errorf("no account for uid {}", uid));
  }
  return std::string(pw.pw_dir);
}

base::Result<bool> fileExists(const std::string& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link counts as present even when its target is
  // gone. Only ENOENT means absent; a denied folder, for example, is reported as an error.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("lstat", path, errno));
}

}  // namespace

base::Result<int> consoleUserUID(const base::Context& ctx) {
  // Only standard output is captured, because parseConsoleUID accepts nothing around the number
  // except white space.
  auto ran = platform::RunSystemCommand(ctx, "/usr/bin/stat", {"-f", "%u", "/dev/console"},
                                        platform::CommandStreams::kStdoutOnly);
  if (!ran) return base::Fail(base::Errorf("find console user: {}", ran.error()));
  if (auto exit = ran->Exit(); !exit) {
    return base::Fail(base::Errorf("find console user: {}", exit.error()));
  }
  return parseConsoleUID(ran->output);
}

bool menuTargetAbsent(std::string_view launchctlOutput) {
  const std::string lower = base::ToLower(launchctlOutput);
  for (std::string_view mark :
       {"could not find service", "service not found", "no such process", "service is disabled"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

menuBootstrapDeps defaultMenuBootstrapDeps() {
  // Static because the returned struct holds a plain pointer to it, which must stay valid after
  // this function returns.
  static execMenuLaunchdControl control;
  return {
      .homeDir = homeOfUID,
      .fileExists = fileExists,
      .remove = removePlanPath,
      .control = &control,
  };
}

base::Status ensureMacOSMenuRunning(const base::Context& ctx, int uid) {
  return ensureMacOSMenuReloaded(ctx, uid, false, defaultMenuBootstrapDeps());
}

}  // namespace trelm::cli
