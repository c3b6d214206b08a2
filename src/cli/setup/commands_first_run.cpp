// The "First run" commands: setup, probe, router pairing, link packing and the Mac's uninstall.
#include "cli/setup/commands_first_run.h"

#include <iostream>
#include <string_view>

#include "cli/guardian/guardian_ask.h"
#include "cli/setup/router_pair.h"
#include "cli/setup/setup_actions.h"
#include "cli/setup/setup_flags.h"
#include "cli/setup/uninstall_darwin.h"
#include "cli/shared/flag_builders.h"
#include "guardianapi/client.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

// Shared by the commands below so that they carry exactly the same category text.
constexpr std::string_view kFirstRun = "First run";
// A pairing waits for nothing but the Guardian's answer.
constexpr base::Duration kRouterPairDeadline = std::chrono::seconds(30);

// Starts a pairing by giving runRouterPair a callback that asks the Guardian for it. The viewer
// flag goes to runRouterPair, which hands the callback the role to request, so this action never
// picks a role itself.
base::Status routerPairAction(Invocation& inv) {
  const guardianAsk ask{.socket = std::string(guardianapi::kGuardianSocketPath),
                        .what = "start a router pairing",
                        .bound = kRouterPairDeadline,
                        .progress = &inv.out()};
  // The callback borrows `ask` by reference, so it may only run while this action is still on the
  // stack.
  return runRouterPair(
      inv.context(),
      [&](const base::Context& ctx, std::string_view role) {
        return askGuardian<guardianapi::RouterConsolePair>(
            ctx, ask, [&](const base::Context& bounded, const guardianapi::Client& client) {
              // Uses `bounded` and not `ctx`, so that the 30-second limit given in `ask` applies
              // to the call.
              return client.RouterPair(bounded, role);
            });
      },
      inv.Bool("viewer"), inv.out());
}

}  // namespace

// The flags follow the platform passed in, not the one this was built for, so the set for another
// system can be asked for as well. Five flags are common; "linux" and "windows" add two each,
// making seven, and other names get the five.
std::vector<Flag> setupFlags(std::string_view platform) {
  std::vector<Flag> flags = {
      ClientConfigFlag("where to write the config"),
      WithAliases(TextFlag("target", "1.1.1.1:443", "connectivity check target"), {"probe"}),
      BoolFlag("force", "overwrite an existing config"),
      BoolFlag("strict", "abort if the connectivity check fails (it only warns by default)"),
      TextFlag("udp", "",
               "split by kind: the dedicated transport link UDP uses (hysteria2, say — trelm "
               "server install hands you one by default)"),
  };
  // The names are compared exactly, in lower case, so the caller has to pass the spelling
  // platform::kOS uses.
  if (platform == "linux") {
    flags.push_back(BoolFlag(
        "router", "router mode (OpenWrt 22.03+, fw4): protect the whole LAN, not just this machine"));
    flags.push_back(ListFlag("lan",
                             "with --router: a LAN network to protect, e.g. 192.168.8.0/24 "
                             "(repeatable; default: detected from the br-* bridges)"));
  } else if (platform == "windows") {
    // Both have empty usage texts and are marked Hidden, as there is nothing to show for them in
    // help.
    flags.push_back(Hidden(BoolFlag("service-autostart-only", "")));
    flags.push_back(Hidden(TextFlag("owner-sid", "", "")));
  }
  return flags;
}

// Flags and action are both chosen by platform::kOS. Keep them on the same value, or the action
// could look for a flag that was never declared, such as --router outside Linux.
Command setupCommand() {
  return Command{
      .word = "setup",
      .usage = "first-time setup: write the config, install the service, check connectivity "
               "(does not start it)",
      .args = "trelm://...",
      .arguments = Arguments::kAny,
      .category = std::string(kFirstRun),
      .flags = setupFlags(platform::kOS),
      .action = setupActionFor(platform::kOS),
  };
}

// Has its own --target with the same default as setup's, but without the "probe" alias. The two
// defaults are separate literals, so a change to one does not reach the other.
Command probeCommand() {
  return Command{
      .word = "probe",
      .usage = "check that a trelm:// link connects (writes no config, touches no routes)",
      .args = "trelm://...",
      .arguments = Arguments::kAny,
      .category = std::string(kFirstRun),
      .flags = {TextFlag("target", "1.1.1.1:443", "connectivity check target"),
                DurationFlag("timeout", "15s", "check timeout")},
      .action = probeAction,
  };
}

// The outer word has no action, only the subcommand: "trelm router pair" is what runs. Its flag
// name must stay "viewer", the name routerPairAction reads.
Command routerCommand() {
  return Command{
      .word = "router",
      .usage = "this trelm router: pair your iPhone when the router has no screen",
      .category = std::string(kFirstRun),
      .subcommands = {Command{
          .word = "pair",
          .usage = "pair your iPhone with this router when the router has no screen (prints a "
                   "one-time code here)",
          .flags = {BoolFlag("viewer",
                             "the iPhone may only see this router's state, not change it")},
          .action = routerPairAction,
      }},
  };
}

// The order of the links carries meaning, as the first is the main one, so it has to be kept on
// the way to the action.
Command trelmlinkCommand() {
  return Command{
      .word = "trelmlink",
      .usage = "pack one or more links into one trelm:// link (several = automatic failover, "
               "main one first)",
      .args = "<link> [link2 ...]",
      .arguments = Arguments::kAny,
      .category = std::string(kFirstRun),
      .action = linkAction,
  };
}

// Does not check the platform, although the action is the macOS one; where the command is offered
// is decided by whoever registers it.
Command uninstallCommand() {
  return Command{
      .word = "uninstall",
      .usage = "uninstall the client service",
      .category = std::string(kFirstRun),
      .action = [](Invocation& inv) {
        // Normal output follows the invocation's stream, while the second stream is the process's
        // own standard error and cannot be redirected through `inv`.
        return uninstallDarwinAction(inv.context(), inv.out(), std::cerr);
      },
  };
}

}  // namespace trelm::cli
