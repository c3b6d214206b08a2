// The protection commands: `up`, `down`, `reconnect` and `status`, over the Guardian's
// socket, the Core's socket and the macOS steps.
#include "cli/protection/protection_commands.h"

#include <iostream>

#include "cli/checks/log_archive.h"
#include "cli/guardian/lifecycle_darwin.h"
#include "cli/protection/protection_actions.h"
#include "cli/protection/reconnect.h"
#include "cli/protection/status_watch.h"
#include "cli/shared/flag_builders.h"
#include "cli/shared/signal_context.h"
#include "install/legacy_unit.h"

namespace trelm::cli {
namespace {

std::string guardianSocket() { return std::string(guardianapi::kGuardianSocketPath); }

// The command's outcome stays its own; the archive after it only prints on standard error.
base::Status withArchive(Invocation& inv, std::string_view command, base::Status outcome) {
  // The outcome arrives as an argument, so the command has already finished when the archive step
  // runs, and its failure or exit status is returned unchanged.
  autoArchiveAfterClientCommand(inv.context(), command, outcome, true);
  return outcome;
}

base::Status upAction(Invocation& inv) {
  // The default protectionPaths leaves core_socket empty, which guardianUpAction resolves to
  // statusSocketPath(), the same Core socket that the lifecycle dependencies get here.
  return withArchive(inv, "up",
                     guardianUpAction(inv.context(), inv.out(), std::cerr, protectionPaths{},
                                      defaultMacOSLifecycleDeps(guardianSocket(), statusSocketPath())));
}

base::Status downAction(Invocation& inv) {
  // The exit status 1 that guardianDownAction gives when the barrier is left passes through
  // withArchive to the caller.
  return withArchive(inv, "down",
                     guardianDownAction(inv.context(), inv.out(), std::cerr, protectionPaths{},
                                        defaultMacOSLifecycleDeps(guardianSocket(), statusSocketPath())));
}

base::Status reconnectAction(Invocation& inv) {
  auto recovery = std::make_shared<const guardianapi::Client>(guardianSocket());
  const std::string core_socket = statusSocketPath();
  // The check returns before withArchive, so it triggers no archive, and --json has no effect on
  // it.
  if (inv.Bool("check")) return reconnectCheck(inv.context(), *recovery, core_socket);
  return withArchive(inv, "reconnect", reconnectWithDependencies(
      inv.context(), inv.Bool("json"),
      reconnectDeps{
          .recovery = recovery,
          .out = &inv.out(),
          .directReconnect =
              [core_socket](const base::Context& ctx, bool json, std::ostream& out) {
                // LegacyCoreInstalled() is called when the direct reconnect runs, not when the
                // dependencies are built, so it reflects that moment. The socket path is captured
                // by value, so the callback does not rely on this function's local variable.
                return directCoreReconnect(ctx, json, out, install::LegacyCoreInstalled(), core_socket);
              },
      }));
}

base::Status statusCommandAction(Invocation& inv) {
  // --watch picks the loop and --json only its output form, so the two flags can be combined.
  // Neither branch goes through withArchive.
  if (inv.Bool("watch")) {
    // Ctrl-C ends the watch through its context: it then ends without an error.
    return runUntilSignalled(inv.context(), [&](const base::Context& ctx) {
      // The loop has to get the ctx passed in here; with inv.context() the signal would not reach
      // it.
      return statusWatchLoop(ctx, inv.out(), inv.Bool("json"), guardianSocket());
    });
  }
  // A single reading from the default sources, which gives exit status 1 when no report can be
  // read.
  return statusAction(inv.context(), inv.out(), inv.Bool("json"), statusSources{});
}

}  // namespace

Command upCommand() {
  return Command{
      .word = "up",
      .usage = "turn protection on (it stays on across reboots)",
      .action = upAction,
  };
}

Command downCommand() {
  return Command{
      .word = "down",
      .usage = "turn protection off (it stays off across reboots)",
      .action = downAction,
  };
}

Command reconnectCommand() {
  // The flag names must match the strings that reconnectAction passes to inv.Bool, or the option
  // is declared but not read.
  return Command{
      .word = "reconnect",
      .usage = "troubleshooting: trigger a safe recovery by hand (ordinary network changes "
               "recover on their own)",
      .category = "Diagnose",
      .flags = {BoolFlag("check", "only check whether the running trelm supports a safe reconnect"),
                BoolFlag("json", "print the final recovery snapshot")},
      .action = reconnectAction,
  };
}

Command statusCommand() {
  // Both flags are read in statusCommandAction, so a renamed flag has to change there too.
  return Command{
      .word = "status",
      .usage = "show the status panel",
      .flags = {BoolFlag("json", "print machine-readable JSON"),
                BoolFlag("watch",
                         "park and wait for state changes, printing once per change (Ctrl-C to "
                         "quit; read-only, changes nothing)")},
      .action = statusCommandAction,
  };
}

}  // namespace trelm::cli
