/*
 * Installs the app bundle as root and reports what happened. appInstallAction settles root rights,
 * the source bundle and the console user's account before any upgrade step runs. It then gives
 * runUpgrade the table of closures built by upgradeSteps: runUpgrade picks the steps and their
 * order, and the closures do the work. The barrier closures share one barrierSwitch, because what
 * its up call records is needed by the later stop and handover. The summary, the warnings and the
 * menu reload all follow from the outcome that comes back.
 */
#include "cli/update/app_install.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "cli/guardian/guardian_answer_wait.h"
#include "cli/guardian/lifecycle_darwin.h"
#include "cli/guardian/menu_agent_deps.h"
#include "cli/guardian/menu_reload.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/confirm_tty.h"
#include "cli/update/barrier_switch_deps.h"
#include "cli/update/upgrade_plan.h"
#include "config/config.h"
#include "guardian/store/store.h"
#include "guardianapi/client.h"
#include "install/guardian_unit.h"
#include "install/unified_install.h"
#include "platform/executable.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// A client configuration is a few kilobytes; a larger file is not one.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

// The account logged in at the console, as opposed to root, which runs the command. The installer
// gets all three values, and the menu reload uses the uid.
struct consoleIdentity {
  int uid = 0;
  int gid = 0;
  std::string home;
};

// An explicit --app-source wins and is checked before it is returned. Without it, the bundle root
// is worked out from the path of the running executable, so a binary started outside a bundle
// depends on what bundleRootFromExecutable makes of that path.
base::Result<std::string> sourceBundle(Invocation& inv) {
  if (std::string given = inv.String("app-source"); !given.empty()) {
    if (auto checked = checkAppSource(given); !checked) return base::Fail(checked.error());
    return given;
  }
  auto self = platform::StartedExecutable();
  if (!self || self->empty()) {
    return base::Fail(base::Error("could not determine the path of this executable; pass "
                                  "--app-source"));
  }
  std::error_code ec;
  // The started path may be relative to the working directory, so it is made absolute before the
  // bundle root is derived from it.
  const std::string absolute = std::filesystem::absolute(*self, ec).string();
  if (ec) return base::Fail(base::Errorf("could not make {} absolute: {}", *self, ec.message()));
  return bundleRootFromExecutable(absolute);
}

base::Result<consoleIdentity> consoleIdentityFor(const base::Context& ctx) {
  auto uid = consoleUserUID(ctx);
  if (!uid) return base::Fail(base::Errorf("locating the console user failed: {}", uid.error()));
  struct passwd pw{};
  struct passwd* found = nullptr;
  // getpwuid_r stores the account's strings in this buffer and pw only points into it. The home
  // directory therefore has to be copied into a std::string before the function returns.
  std::vector<char> buffer(16384);
  // A return of 0 with a null result means that no such account exists, so both have to be tested.
  if (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return base::Fail(base::Errorf("looking up the console user failed: no account for uid {}",
                                   *uid));
  }
  return consoleIdentity{*uid, static_cast<int>(pw.pw_gid), pw.pw_dir ? pw.pw_dir : ""};
}

// False covers a file that is missing, over the size limit or not parseable; the caller cannot
// tell these apart.
bool guardianConfigUsable(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxConfigBytes);
  return text && config::Parse(*text, path).has_value();
}

// Started through launchd, and answering on its socket before the next step or the summary
// says the service is up.
base::Status startGuardianAndAwaitSocket(const base::Context& ctx) {
  // The probe goes in here and is used again below: enabling the service and waiting for an answer
  // are separate steps, and success needs both.
  if (auto started = install::EnableGuardianWithProbe(install::guardianSocketReachable); !started) return started;
  if (guardianAnswersWithin(ctx, install::guardianSocketReachable)) return base::Ok();
  return base::Fail(base::Error("the Guardian did not start answering on its socket"));
}

// The loaded service has to be gone before it is started again. If the bootout fails, no start is
// attempted and that error is returned.
base::Status restartGuardianForUpgrade(const base::Context& ctx) {
  if (auto gone = install::BootoutGuardian(ctx); !gone) return gone;
  return startGuardianAndAwaitSocket(ctx);
}

// The closures keep a reference to ctx, so the context must outlive the returned table. The
// bundle, the configuration path and the console identity are captured by copy.
upgradeIO upgradeSteps(const base::Context& ctx, const std::string& bundle,
                       const std::string& configPath, const consoleIdentity& console) {
  // One switch for the whole run: its later steps refuse unless its own up succeeded.
  auto sw = std::make_shared<barrierSwitch>(defaultBarrierSwitchDeps(configPath, statusSocketPath(), std::cout));
  return upgradeIO{
      .guardianRunning = [&ctx] { return install::GuardianLoaded(ctx); },
      .loadDesiredOn = [&ctx] { return upgradeDesiredOn(ctx); },
      .confirm = [](std::string_view q) { return confirmOnTTY(q); },
      .stopProtection = [&ctx, configPath] {
        // Stopping with the upgrade purpose is told apart from other stops through StopPurpose,
        // and the lifecycle talks to both the Guardian socket and the status socket.
        return guardianDownLifecycleFor(
            ctx, StopPurpose::kUpgrade, configPath,
            defaultMacOSLifecycleDeps(std::string(guardianapi::kGuardianSocketPath),
                                      statusSocketPath()));
      },
      .installFiles = [bundle, configPath, console]() -> base::Result<upgradeFiles> {
        // The console user's home and ids are passed explicitly, since under sudo the process's
        // own ids are root's.
        auto installed = install::UnifiedInstall({.BundlePath = bundle,
                                                  .ConfigPath = configPath,
                                                  .ConsoleHome = console.home,
                                                  .ConsoleUID = console.uid,
                                                  .ConsoleGID = console.gid});
        if (!installed) return base::Fail(installed.error());
        return upgradeFiles{installed->Version, installed->AppPath, installed->RuntimeExecutable};
      },
      .restartGuardian = [&ctx] { return restartGuardianForUpgrade(ctx); },
      .enableGuardian = [&ctx] { return startGuardianAndAwaitSocket(ctx); },
      .barrierUp = [&ctx, sw] { return sw->up(ctx); },
      .stopGuardianBehindBarrier = [&ctx, sw] { return sw->stopGuardian(ctx); },
      .startGuardianBehindBarrier = [&ctx, sw] { return sw->startGuardian(ctx); },
      .handOver = [&ctx, sw] { return sw->handOver(ctx); },
      .configUsable = [configPath] { return guardianConfigUsable(configPath); },
      .log = [](std::string_view line) { std::cout << line << "\n" << std::flush; },
  };
}

// Prints one warning on stderr when the forced teardown was used. The older Core is tested before
// the shutdown error, so when both are present the message names the Core; with neither, the
// default text about no response stands.
void warnForcedTeardown(const upgradeOutcome& outcome) {
  if (!outcome.ForcedTeardown) return;
  std::string why = "Guardian did not respond, so the forced teardown was used instead";
  if (outcome.Down && outcome.Down->LegacyCore) {
    why = "An older Core outside Guardian's control may be running, so the forced teardown was "
          "used instead (it is the only path that can stop it)";
  } else if (outcome.Down && outcome.Down->Cause) {
    why = fmt::format("Guardian's clean shutdown failed ({}), so the forced teardown was used "
                      "instead",
                      outcome.Down->Cause->message());
  }
  std::cerr << fmt::format("⚠️  {}; please check for yourself whether the network is back.\n",
                           why);
}

}  // namespace

// A store that reads decides alone: if it holds "off", the answer is false and the socket is not
// asked, even while protection is still up.
bool upgradeDesiredOn(const base::Context& ctx) {
  guardian::Store store(guardian::DefaultPaths());
  if (auto desired = store.LoadDesired()) return *desired == "on";
  const guardianapi::Client client(std::string(guardianapi::kGuardianSocketPath), 30s);
  auto status = client.GetStatus(ctx);
  // With neither the store nor the socket readable, the answer is false, so the upgrade does not
  // take protection as wanted.
  if (!status) return false;
  // Either sign is enough here: a desired state of "off" with a protection state of "protected"
  // still gives true.
  return status->Desired == "on" || status->ProtectionState == "protected";
}

base::Status appInstallAction(Invocation& inv) {
  const base::Context& ctx = inv.context();
  // The effective uid is tested, so sudo passes. This comes first, before any path or account is
  // looked up.
  if (::geteuid() != 0) {
    return base::Fail(base::Error(
        "app-install needs root: run it through Trelm.app's Install trelm, or with sudo"));
  }
  auto bundle = sourceBundle(inv);
  if (!bundle) return base::Fail(bundle.error());
  auto console = consoleIdentityFor(ctx);
  if (!console) return base::Fail(console.error());
  const std::string configPath = inv.String("config");

  upgradeRun run = runUpgrade(inv.Bool("yes"), upgradeSteps(ctx, *bundle, configPath, *console));
  // Printed before the error is looked at, so the user hears of a forced teardown even when a
  // later step of the upgrade failed.
  warnForcedTeardown(run.outcome);
  // This field is a Status, so a false value means failure and true means success, despite its
  // name.
  if (!run.error) return run.error;
  // Cancelling ends with exit code 2. It has to be handled before Files is read below, because
  // dereferencing that optional needs a run that installed something.
  if (run.outcome.Cancelled) return base::Fail(ExitCodeError("Canceled, nothing was changed.", 2));

  std::ostream& out = inv.out();
  const upgradeFiles& files = *run.outcome.Files;
  out << fmt::format("✓ Installed Trelm.app {} → {}\n", files.version, files.appPath);
  out << fmt::format("✓ runtime → {}\n", files.runtimeExecutable);
  out << "✓ The /usr/local/bin/trelm entry point and the Guardian service are ready\n";
  // A menu agent that fails to reload is only reported: the files are already installed, and the
  // command still returns success.
  if (auto menu = ensureMacOSMenuReloaded(ctx, console->uid, true, defaultMenuBootstrapDeps());
      !menu) {
    out << fmt::format(
        "! the menu bar did not start by itself (you can open Trelm.app manually): {}\n",
        menu.error().message());
  }
  // Passing an error code keeps exists from throwing. A path that cannot be examined counts as
  // absent, and the user then gets the setup hint.
  std::error_code ec;
  if (run.outcome.ProtectionRestored) {
    out << "The upgrade is done, and protection was restored to whatever it was before it "
           "started.\n";
  } else if (std::filesystem::exists(configPath, ec)) {
    out << "Installed (protection was not started). To turn it on: sudo trelm up, or use the "
           "switch in the menu bar.\n";
  } else {
    out << "Next: Set Up trelm from the menu bar, or sudo trelm setup <client-link> && sudo "
           "trelm up\n";
  }
  return base::Ok();
}

}  // namespace trelm::cli
