/*
 * Plans and runs the launchctl calls that leave the current menu agent loaded and the legacy one
 * gone. ensureMacOSMenuReloaded checks its inputs and the plist, then reloadAndVerify reads which
 * labels are loaded, has menuLaunchdCommands turn that into a command list, runs it in order and
 * asks launchd again. The planning functions are pure, and launchd and the file system are reached
 * only through menuBootstrapDeps. One deadline context covers every launchctl call and wait.
 */
#include "cli/guardian/menu_reload.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

struct menuTargets {
  std::string domain;
  std::string current;
  std::string legacy;
  std::string plist;
  std::string legacyPlist;
};

// For uid 501 with home /Users/ana, current is gui/501/com.orvane.trelm.menu and plist is
// /Users/ana/Library/LaunchAgents/com.orvane.trelm.menu.plist.
menuTargets targetsFor(int uid, const std::string& home) {
  const std::string domain = fmt::format("gui/{}", uid);
  const std::string agents = home + "/Library/LaunchAgents/";
  return {domain, fmt::format("{}/{}", domain, kMenuLabel),
          fmt::format("{}/{}", domain, kLegacyMenuLabel),
          fmt::format("{}{}.plist", agents, kMenuLabel),
          fmt::format("{}{}.plist", agents, kLegacyMenuLabel)};
}

// The wait never fails: verification afterwards says whether the bootout took.
void waitUnloaded(const base::Context& ctx, menuLaunchdControl& control,
                  const std::string& target) {
  // A bootout may return before the job is gone, and a bootstrap issued too early could then fail.
  // Twenty checks 100 ms apart give it about two seconds; a failed query or an ended context stops
  // the wait sooner.
  for (int check = 0; check < 20; ++check) {
    auto loaded = control.Loaded(ctx, target);
    if (!loaded || !*loaded) return;
    if (!ctx.Wait(100ms)) return;
  }
}

base::Status runCommands(const base::Context& ctx, const menuTargets& t,
                         const std::vector<std::vector<std::string>>& commands,
                         const menuBootstrapDeps& deps) {
  for (const auto& args : commands) {
    // The whole argument list is searched because bootstrap stands behind "asuser <uid>
    // launchctl", not first. The legacy plist goes just before it, and a failed removal stops the
    // run before the new agent is loaded.
    if (std::ranges::find(args, "bootstrap") != args.end()) {
      if (auto removed = deps.remove(t.legacyPlist); !removed) {
        return base::Fail(base::Errorf("remove legacy menu LaunchAgent: {}", removed.error()));
      }
    }
    // The first failing command ends the run, so later ones never act on a state that an earlier
    // one did not reach.
    if (auto ran = deps.control->Run(ctx, args); !ran) {
      return base::Fail(base::Errorf("launchctl {}: {}", fmt::join(args, " "), ran.error()));
    }
    if (args.front() == "bootout") waitUnloaded(ctx, *deps.control, args.back());
  }
  return base::Ok();
}

// Launchctl reporting success is not taken as proof. The current label must be loaded and the
// legacy one absent, each read afresh after the commands have run.
base::Status verify(const base::Context& ctx, const menuTargets& t, menuLaunchdControl& control) {
  auto current = control.Loaded(ctx, t.current);
  if (!current) return base::Fail(base::Errorf("verify current menu label: {}", current.error()));
  if (!*current) return base::Fail(base::Error("canonical menu label is not running"));
  auto legacy = control.Loaded(ctx, t.legacy);
  if (!legacy) return base::Fail(base::Errorf("verify legacy menu label: {}", legacy.error()));
  if (*legacy) return base::Fail(base::Error("legacy menu label is still running"));
  return base::Ok();
}

base::Status reloadAndVerify(const base::Context& ctx, int uid, bool forceReload,
                             const menuTargets& t, const menuBootstrapDeps& deps) {
  // Both labels are read before anything changes. If either query fails, no command is run, since
  // the list would rest on a guess.
  auto current = deps.control->Loaded(ctx, t.current);
  if (!current) return base::Fail(base::Errorf("inspect current menu label: {}", current.error()));
  auto legacy = deps.control->Loaded(ctx, t.legacy);
  if (!legacy) return base::Fail(base::Errorf("inspect legacy menu label: {}", legacy.error()));
  auto ran = runCommands(ctx, t, menuLaunchdCommands(uid, *current, *legacy, forceReload, t.plist),
                         deps);
  if (!ran) return ran;
  return verify(ctx, t, *deps.control);
}

}  // namespace

base::Result<int> parseConsoleUID(std::string_view statOutput) {
  const std::string_view text = base::TrimSpace(statOutput);
  int uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The number must fill the whole trimmed text. "501\n" gives 501, while "501x" stops early,
  // "99999999999999" overflows int, and "0" and "-1" parse but fall below 1.
  if (ec != std::errc() || end != text.data() + text.size() || uid < 1) {
    return base::Fail(base::Error("no logged-in console user"));
  }
  return uid;
}

std::vector<std::string> menuBootstrapCommand(int uid, const std::string& plist) {
  return {"asuser", std::to_string(uid), "launchctl", "bootstrap", fmt::format("gui/{}", uid),
          plist};
}

// Order matters: the legacy agent is booted out first, then the current one if it is to be
// replaced, and only then comes the bootstrap. With both loaded and no force, the list is bootout
// legacy, kickstart current. With force it is bootout legacy, bootout current, bootstrap,
// kickstart -k.
std::vector<std::vector<std::string>> menuLaunchdCommands(int uid, bool currentLoaded,
                                                          bool legacyLoaded, bool forceReload,
                                                          const std::string& plist) {
  const std::string current = fmt::format("gui/{}/{}", uid, kMenuLabel);
  std::vector<std::vector<std::string>> commands;
  if (legacyLoaded) {
    commands.push_back({"bootout", fmt::format("gui/{}/{}", uid, kLegacyMenuLabel)});
  }
  if (currentLoaded && !forceReload) {
    // Without -k, kickstart leaves an already running instance alone; the -k below restarts it.
    commands.push_back({"kickstart", current});
    return commands;
  }
  if (currentLoaded) commands.push_back({"bootout", current});
  commands.push_back(menuBootstrapCommand(uid, plist));
  commands.push_back({"kickstart", "-k", current});
  return commands;
}

base::Status ensureMacOSMenuReloaded(const base::Context& parent, int uid, bool forceReload,
                                     const menuBootstrapDeps& deps) {
  if (uid < 1) return base::Fail(base::Error("no logged-in console user"));
  // Calling an empty std::function would throw, so an incomplete struct is turned into an ordinary
  // error up front.
  if (!deps.homeDir || !deps.fileExists || !deps.remove || !deps.control) {
    return base::Fail(base::Error("menu bootstrap dependencies unavailable"));
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kMenuReloadBudget);
  // The lambda gives its early returns one common exit, so cancel below runs on each of them and
  // releases the timer.
  auto result = [&]() -> base::Status {
    auto home = deps.homeDir(uid);
    if (!home || home->empty()) {
      return base::Fail(home ? base::Error("find console user home: empty home directory")
                             : base::Errorf("find console user home: {}", home.error()));
    }
    const menuTargets t = targetsFor(uid, *home);
    auto exists = deps.fileExists(t.plist);
    if (!exists) return base::Fail(base::Errorf("inspect menu LaunchAgent: {}", exists.error()));
    if (!*exists) return base::Fail(base::Error("Trelm menu LaunchAgent is not installed"));
    auto done = reloadAndVerify(ctx, uid, forceReload, t, deps);
    if (done) return done;
    // The hint for reloading by hand is added only from here on. Earlier failures, such as a
    // missing plist, could not be cured by those commands.
    return base::Fail(base::Errorf(
        "{} (reload manually as the console user (not root): launchctl bootout {}; launchctl "
        "bootstrap {} {})",
        done.error(), t.current, t.domain, t.plist));
  }();
  cancel();
  return result;
}

}  // namespace trelm::cli
