/*
 * Removes the macOS installation in an order that keeps the network usable: the Guardian's state
 * decides whether to refuse, tear protection down first or go ahead. Then launchd jobs are stopped
 * and waited for, a leftover Core is stopped, the legacy service is cleaned up and the planned
 * paths are deleted last, once the programs using them should be gone. Only missing root rights or
 * running protection end the action with an error. Later failures become lines beginning with an
 * exclamation mark, and the work continues.
 */
#include "cli/setup/uninstall_darwin.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/guardian/lifecycle_darwin.h"
#include "cli/guardian/menu_agent_deps.h"
#include "cli/guardian/status_report.h"
#include "cli/setup/uninstall_plan.h"
#include "cli/shared/remove_plan_path.h"
#include "guardianapi/client.h"
#include "install/legacy_unit.h"
#include "platform/system_command.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// The default value, uid 0 with an empty home, stands for no usable console user.
struct consoleAccount {
  int uid = 0;
  std::string home;
};

base::Result<std::string> homeOf(int uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account is not an error for getpwuid_r: it returns 0 and leaves found null, so both
  // are tested. pw_dir points into buffer, which is why the path is copied into a string before
  // returning.
  const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return base::Fail(base::Errorf("no account for uid {}", uid));
  }
  return std::string(pw.pw_dir);
}

// Never fails: a missing user or home is reported on out and the empty account returned, so the
// system-wide part of the uninstall can still run.
consoleAccount darwinConsoleUserForUninstall(const base::Context& ctx, std::ostream& out) {
  auto uid = consoleUserUID(ctx);
  if (!uid) {
    out << fmt::format(
        "! no console user was found, so the login item and user-level files were not cleaned "
        "up: {}\n",
        uid.error().message());
    return {};
  }
  auto home = homeOf(*uid);
  if (!home) {
    out << fmt::format(
        "! could not locate the console user's home directory, so the login item and "
        "user-level files were not cleaned up: {}\n",
        home.error().message());
    return {};
  }
  return {*uid, *home};
}

base::Status runLaunchctl(const base::Context& ctx, const std::vector<std::string>& words) {
  // words needs at least the program's name; an empty list would make this range and front()
  // invalid.
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto ran = platform::RunSystemCommand(ctx, words.front(), std::move(args));
  if (!ran) return base::Fail(ran.error());
  auto exit = ran->Exit();
  if (exit) return base::Ok();
  const std::string_view output = base::TrimSpace(ran->output);
  base::Error err = output.empty() ? exit.error() : base::Errorf("{}: {}", exit.error(), output);
  // The exit code travels with the error, so a caller can tell one launchctl failure from another
  // without parsing the text. What the command printed, if anything, is appended to the message.
  return base::Fail(withExitCode(std::move(err), ran->exit_code));
}

std::optional<std::string> guardianProtectionState(const base::Context& ctx) {
  const guardianapi::Client client(std::string(guardianapi::kGuardianSocketPath), 2s);
  auto status = client.GetStatus(ctx);
  // No answer is a result of its own and not an error: the gate receives it as an unknown state,
  // distinct from any state the Guardian reports.
  if (!status) return std::nullopt;
  return status->ProtectionState;
}

bool unifiedLayoutPresent() {
  std::error_code ec;
  // Either path is enough. The error_code overloads do not throw on a failed lookup, which then
  // counts as absent.
  return std::filesystem::exists("/Library/Application Support/trelm/runtime", ec) ||
         std::filesystem::exists("/Applications/Trelm.app", ec);
}

// A Guardian that cannot be asked, or that gave up, may have left its reject routes, pf rules
// or DNS takeover behind: removing the programs that own them would strand them for good.
void clearStrandedProtection(const base::Context& ctx, std::ostream& err) {
  const guardianLifecycleDeps deps =
      defaultMacOSLifecycleDeps(std::string(guardianapi::kGuardianSocketPath), statusSocketPath());
  auto torn = forcedGuardianTeardown(ctx, StopPurpose::kStop, std::nullopt,
                                     "/etc/trelm/config.yaml", deps);
  if (!torn) {
    // Reported but not returned, so an incomplete teardown does not block the uninstall.
    err << fmt::format("! the forced teardown did not finish every step: {}\n",
                       torn.error().message());
  }
}

}  // namespace

base::Status uninstallDarwinAction(const base::Context& ctx, std::ostream& out,
                                   std::ostream& err) {
  if (::geteuid() != 0) {
    return base::Fail(base::Error("uninstalling needs root: use sudo trelm uninstall"));
  }
  // Decided before anything is changed, so a refusal leaves the installation as it was. The
  // teardown has to happen here, while the programs and the configuration it relies on are still
  // in place.
  switch (uninstallGateFor(guardianProtectionState(ctx))) {
    case uninstallGate::kRefuse:
      return base::Fail(
          base::Error("protection is still running: run sudo trelm down before uninstalling"));
    case uninstallGate::kTeardownFirst:
      clearStrandedProtection(ctx, err);
      break;
    case uninstallGate::kProceed:
      break;
  }
  const consoleAccount console = darwinConsoleUserForUninstall(ctx, out);
  const darwinUninstallPlan plan =
      buildDarwinUninstallPlan(console.uid, console.home, unifiedLayoutPresent());
  const commandRunner run = [&ctx](const std::vector<std::string>& words) {
    return runLaunchctl(ctx, words);
  };
  for (const auto& words : plan.LaunchctlCommands) runLaunchctlBestEffort(run, words, out);
  // A launchctl bootout can return while its job is still shutting down, so the targets are polled
  // until gone before the steps below go on to the Core and the files.
  waitForLaunchdTargetsGone(
      run, bootoutTargets(plan),
      [&ctx](std::chrono::milliseconds pause) { (void)ctx.Wait(pause); }, out);

  const guardianLifecycleDeps deps =
      defaultMacOSLifecycleDeps(std::string(guardianapi::kGuardianSocketPath), statusSocketPath());
  // The hook may be unset, in which case there is nothing to call. Its limit of 90 seconds is
  // derived from ctx, so cancelling the whole action still ends it sooner.
  if (deps.stopOrphanedCore) {
    auto [limited, cancel] = base::WithTimeout(ctx, 90s);
    if (auto stopped = deps.stopOrphanedCore(limited); !stopped) {
      out << fmt::format("! could not stop the Core that was still running: {}\n",
                         stopped.error().message());
    }
    cancel();
  }
  if (auto legacy = install::Uninstall(); !legacy) {
    out << fmt::format("! could not clean up the legacy service: {}\n", legacy.error().message());
  }
  for (const std::string& path : plan.RemovePaths) {
    // Each path stands alone: one that cannot be deleted is named on out and the loop moves on to
    // the next.
    if (auto removed = removePlanPath(path); removed) {
      out << fmt::format("✓ Deleted {}\n", path);
    } else {
      out << fmt::format("! could not delete {}: {}\n", path, removed.error().message());
    }
  }
  out << "trelm has been uninstalled. These paths were kept (delete them by hand if you want "
         "the configuration data gone as well):\n";
  for (const std::string& kept : plan.KeepPaths) out << fmt::format("  {}\n", kept);
  // Success means the steps were attempted, not that each worked; what was left undone is told
  // only by the lines on out and err.
  return base::Ok();
}

}  // namespace trelm::cli
