/*
 * Builds the tree of `trelm fleet` commands and ties each leaf to a small action that reads its
 * arguments, obtains a client and hands over to a run function that does the work. Flags can stand
 * before or after the argument: the parser takes the early ones, fleetNameArg or fleetFileArg the
 * late ones, and the action merges the two. Where an action parses a name or file itself, it does
 * so before any client is obtained, so a usage mistake sends nothing. Commands that work over ssh
 * go through withFleetSSH; the others use withFleetClient or a client from newFleetClient that
 * lives as long as the action.
 */
#include "cli/fleet/fleet_commands.h"

#include <iostream>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/strings.h"
#include "cli/fleet/fleet_admin.h"
#include "cli/fleet/fleet_calls.h"
#include "cli/fleet/fleet_devices.h"
#include "cli/fleet/fleet_fresh_join.h"
#include "cli/fleet/fleet_report_send.h"
#include "cli/fleet/fleet_reports.h"
#include "cli/fleet/fleet_servers.h"
#include "cli/fleet/fleet_views.h"
#include "cli/shared/confirm_tty.h"
#include "cli/shared/flag_builders.h"
#include "coreapi/reply_readers.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

// These hold no "usage: " prefix, because it is added where the message is built; putting it in
// here would print it twice.
constexpr std::string_view kServerAddUsage =
    "trelm fleet server add <name in trelm server list> --ssh <user@host>";
constexpr std::string_view kMemberAddUsage = "trelm fleet member add <name> [--format link] [--qr-invert]";
constexpr std::string_view kMemberRmUsage = "trelm fleet member rm <name>";
constexpr std::string_view kJoinUsage = "trelm fleet join '<enrollment code>' [--yes]";

// The trailing value when there is one, else the one parsed before the argument.
std::string flagValue(const fleetNamed& named, const Invocation& inv, std::string_view flag) {
  // An empty trailing value counts as absent. For `--ssh before@host s1 --ssh x@host` the result
  // is x@host; with nothing after s1 it is before@host.
  auto trailing = named.flags.find(flag);
  if (trailing != named.flags.end() && !trailing->second.empty()) return trailing->second;
  return inv.String(flag);
}

// Either position can switch the flag on and neither can switch it off: a trailing "false" after
// an earlier true still gives true.
bool flagSet(const fleetNamed& named, const Invocation& inv, std::string_view flag) {
  auto trailing = named.flags.find(flag);
  return (trailing != named.flags.end() && trailing->second == "true") || inv.Bool(flag);
}

base::Status initAction(Invocation& inv) {
  // Tests that the flag was given, not what it holds; a given value goes to runFleetInit as it
  // stands.
  if (!inv.IsSet("admin")) return base::Fail(base::Error("Required flag \"admin\" not set"));
  const std::string admin = inv.String("admin");
  return withFleetClient(inv.context(), [&](const base::Context& ctx, fleetClient& client) {
    return runFleetInit(ctx, client, admin, inv.out());
  });
}

base::Status backupAction(Invocation& inv) {
  // The file argument is settled first, so a missing one ends the command before the Guardian is
  // contacted or a passphrase is asked for.
  auto file = fleetFileArg(inv.Args(), "backup");
  if (!file) return base::Fail(file.error());
  return withFleetClient(inv.context(), [&](const base::Context& ctx, fleetClient& client) {
    // The passphrase reader is handed over as a function, not called here, so runFleetBackup
    // decides when to ask. It is a replaceable variable, which lets tests answer without a
    // terminal.
    return runFleetBackup(ctx, client, file->path, readFleetPassphrase, inv.out());
  });
}

base::Status restoreAction(Invocation& inv) {
  auto file = fleetFileArg(inv.Args(), "restore");
  if (!file) return base::Fail(file.error());
  // `restore fleet.bak --force` arrives through file->force and `restore --force fleet.bak`
  // through the parser; either one is enough.
  const bool force = file->force || inv.Bool("force");
  return withFleetClient(inv.context(), [&](const base::Context& ctx, fleetClient& client) {
    return runFleetRestore(ctx, client, file->path, force, readFleetPassphrase, inv.out());
  });
}

base::Status serverAddAction(Invocation& inv) {
  // The first list names trailing flags that take a value, the second those that are plain
  // switches. A trailing flag in neither list is refused.
  auto named = fleetNameArg(inv.Args(), kServerAddUsage, {"ssh"}, {});
  if (!named) return base::Fail(named.error());
  const std::string target = flagValue(*named, inv, "ssh");
  // A target of nothing but spaces counts as missing. Trimming serves this test alone: the target
  // itself is passed on as typed, and its form is judged further down.
  if (base::TrimSpace(target).empty()) {
    return base::Fail(base::Error(fmt::format("usage: {}", kServerAddUsage)));
  }
  // The lambda captures the locals by reference, which holds because withFleetSSH returns the
  // lambda's status and so finishes before they go out of scope.
  return withFleetSSH([&](const fleetAdminDeps& deps) {
    return runFleetServerAdd(inv.context(), deps, named->name, target);
  });
}

base::Status serverRepairAction(Invocation& inv) {
  return withFleetSSH([&](const fleetAdminDeps& deps) { return runFleetServerRepair(inv.context(), deps); });
}

base::Status memberAddAction(Invocation& inv) {
  auto named = fleetNameArg(inv.Args(), kMemberAddUsage, {"format"}, {"qr-invert"});
  if (!named) return base::Fail(named.error());
  // The format is trimmed but not checked here, so an unknown one is for runFleetMemberAdd to deal
  // with.
  const fleetCodeOptions options{
      .Format = std::string(base::TrimSpace(flagValue(*named, inv, "format"))),
      .Invert = flagSet(*named, inv, "qr-invert"),
  };
  return withFleetSSH([&](const fleetAdminDeps& deps) {
    return runFleetMemberAdd(inv.context(), deps, named->name, options);
  });
}

base::Status memberRmAction(Invocation& inv) {
  // Both lists are empty, so rm accepts a name and no trailing flag.
  auto named = fleetNameArg(inv.Args(), kMemberRmUsage, {}, {});
  if (!named) return base::Fail(named.error());
  return withFleetSSH([&](const fleetAdminDeps& deps) {
    return runFleetMemberRm(inv.context(), deps, named->name);
  });
}

// Joins by one of two routes, depending on whether this machine has been set up. In both,
// named->name holds the enrollment code, since fleetNameArg returns the single positional argument
// whatever it means to the command.
base::Status joinAction(Invocation& inv) {
  auto named = fleetNameArg(inv.Args(), kJoinUsage, {}, {"yes"});
  if (!named) return base::Fail(named.error());
  const bool yes = flagSet(*named, inv, "yes");
  // This has to be decided before a client is made: the fresh route works through its own
  // dependencies, built from the app, the code and the output, and the ordinary route talks to the
  // Guardian through a fleetClient.
  if (machineNeedsSetup()) {
    return joinFreshMachine(inv.context(), named->name, yes, confirmOnTTY,
                            liveFreshJoinDeps(inv.app(), named->name, inv.out()), inv.out());
  }
  std::unique_ptr<fleetClient> client = newFleetClient();
  return runFleetJoin(inv.context(), *client, named->name, yes, confirmOnTTY, inv.out());
}

base::Status leaveAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  return runFleetLeave(inv.context(), *client, inv.out());
}

base::Status statusAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  return runFleetStatusWith(inv.context(), *client, inv.Bool("refresh"), inv.out());
}

base::Status membersAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  // The time is read once and passed in, so one listing measures every age against the same
  // instant and the run function can be tested with a fixed time.
  return runFleetMembers(inv.context(), *client, inv.Bool("refresh"), base::RealClock().Now(), inv.out());
}

base::Status reportsAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  return runFleetReports(inv.context(), *client, base::RealClock().Now(), inv.out());
}

// The raw arguments go through unparsed; runFleetReportShow checks their number and the form of
// the id itself, before it sends a request. reportRmAction relies on the same arrangement.
base::Status reportShowAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  return runFleetReportShow(inv.context(), *client, inv.Args(), inv.out());
}

base::Status reportRmAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  return runFleetReportRm(inv.context(), *client, inv.Args(), inv.out());
}

// Gathers what runFleetReport needs from outside as functions, so that the recording, waiting and
// asking can be replaced. The deps hold a raw client pointer and references to ctx and the output,
// so they must not outlive this call.
base::Status reportSendAction(Invocation& inv) {
  std::unique_ptr<fleetClient> client = newFleetClient();
  const base::Context& ctx = inv.context();
  const fleetReportDeps deps{
      .client = client.get(),
      .fetch = [&ctx]() -> base::Result<coreapi::AppTrafficResponse> {
        // App traffic is read through a plain Guardian client on the standard socket, not through
        // the fleetClient used for sending.
        const guardianapi::Client guardian{std::string(guardianapi::kGuardianSocketPath)};
        // The five seconds limit a single fetch, not the whole recording. Deriving the limit from
        // ctx means that cancelling the command also ends a fetch under way.
        auto [fetch_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
        auto text = guardian.AppTraffic(fetch_ctx);
        // Releases the timeout as soon as the reply is in, so repeated fetches do not pile up
        // pending timers.
        cancel();
        if (!text) return base::Fail(text.error());
        return coreapi::ParseAppTraffic(*text);
      },
      .sleep = [&ctx](std::chrono::nanoseconds duration) { (void)ctx.Wait(duration); },
      .confirm = confirmOnTTY,
      .out = &inv.out(),
  };
  // The flag values go over as parsed; no range is applied to the record time at this point.
  return runFleetReport(ctx, deps,
                        {.Site = inv.String("site"), .Note = inv.String("note"), .Record = inv.Int("record"),
                         .Yes = inv.Bool("yes")});
}

// The group has no action of its own. Arguments::kAny on add lets words after the name reach
// serverAddAction, which is what makes `add s1 --ssh root@host` work.
Command serverGroup() {
  return Command{
      .word = "server",
      .usage = "the servers your fleet's members use",
      .subcommands =
          {
              Command{
                  .word = "add",
                  .usage = "make a server from your server list part of the fleet (puts every "
                           "member on it over ssh)",
                  .args = "<name in trelm server list> --ssh <user@host>",
                  .arguments = Arguments::kAny,
                  .flags = {TextFlag("ssh", "",
                                     "how to reach it over ssh: user@host or an ssh_config alias "
                                     "(root, or passwordless sudo)")},
                  .action = serverAddAction,
              },
              Command{
                  .word = "repair",
                  .usage = "put everyone's credentials on every fleet server again and turn their "
                           "stores on (over the ssh logins trelm remembers); safe to run any time",
                  .action = serverRepairAction,
              },
          },
  };
}

// Flags are declared here for the early position and listed again in the fleetNameArg call for the
// late one. A new flag needs both, or it works on only one side of the name.
Command memberGroup() {
  return Command{
      .word = "member",
      .usage = "the people in your fleet",
      .subcommands =
          {
              Command{
                  .word = "add",
                  .usage = "add a person: puts their credential on every fleet server over ssh, "
                           "then shows their enrollment QR code",
                  .args = "<name>",
                  .arguments = Arguments::kAny,
                  .flags = {TextFlag("format", "",
                                     "link: print the enrollment code as text instead of a QR "
                                     "code (it carries their credential)"),
                            BoolFlag("qr-invert", "invert the QR code for a dark terminal")},
                  .action = memberAddAction,
              },
              Command{
                  .word = "rm",
                  .usage = "revoke a person: removes their credential from every fleet server "
                           "over ssh",
                  .args = "<name>",
                  .arguments = Arguments::kAny,
                  .action = memberRmAction,
              },
          },
  };
}

// Unlike server and member, this group also has an action: `report --site x` sends a report, while
// `report show <id>` and `report rm <id>` go to the subcommands.
Command reportGroup() {
  return Command{
      .word = "report",
      .usage = "send your fleet's admin a report about a problem (you see all of it before it is sent); "
               "admins: report show|rm <id>",
      .flags = {TextFlag("site", "", "the website or address that is not working"),
                TextFlag("note", "", "one sentence about what is wrong"),
                IntFlag("record", "0",
                        "also record which apps connect where for this many seconds (at most 120) "
                        "and include it"),
                BoolFlag("yes", "do not ask before sending")},
      .subcommands =
          {
              Command{
                  .word = "show",
                  .usage = "admin: show a report a member sent you (marks it read)",
                  .args = "<id>",
                  .arguments = Arguments::kAny,
                  .action = reportShowAction,
              },
              Command{
                  .word = "rm",
                  .usage = "admin: delete a report a member sent you (here and on every fleet server)",
                  .args = "<id>",
                  .arguments = Arguments::kAny,
                  .action = reportRmAction,
              },
          },
      .action = reportSendAction,
  };
}

}  // namespace

// The list is built afresh on each call and returned by value. Entries that have subcommands come
// from their own builders; their place in this list is their place in the help.
std::vector<Command> fleetCommands() {
  return {
      Command{
          .word = "init",
          .usage = "create a fleet on this machine (you become its admin; the signing key stays here)",
          .flags = {TextFlag("admin", "", "your display name, shown to fleet members")},
          .action = initAction,
      },
      Command{
          .word = "backup",
          .usage = "write a passphrase-encrypted backup of the fleet's admin state (signing key "
                   "included)",
          .args = "<file>",
          .arguments = Arguments::kAny,
          .action = backupAction,
      },
      Command{
          .word = "restore",
          .usage = "restore the fleet's admin state from a backup",
          .args = "<file>",
          .arguments = Arguments::kAny,
          .flags = {BoolFlag("force", "replace the fleet this machine already has")},
          .action = restoreAction,
      },
      serverGroup(),
      memberGroup(),
      Command{
          .word = "join",
          .usage = "join someone's fleet with the enrollment code they gave you (their servers "
                   "join your server list)",
          .args = "'<enrollment code>' [--yes]",
          .arguments = Arguments::kAny,
          .flags = {BoolFlag("yes", "do not ask before joining")},
          .action = joinAction,
      },
      Command{
          .word = "leave",
          .usage = "leave the fleet this machine is in (your servers stay in your list; the "
                   "fleet's shared rules go)",
          .action = leaveAction,
      },
      Command{
          .word = "status",
          .usage = "show the fleet's servers and members (which servers still wait for the "
                   "current list, who is on which server)",
          .flags = {BoolFlag("refresh",
                             "on a member device: fetch the latest servers and rules from the "
                             "admin now instead of within 15 minutes")},
          .action = statusAction,
      },
      Command{
          .word = "members",
          .usage = "show each member's devices as they last reported (up to date, behind, "
                   "offline, old trelm)",
          .flags = {BoolFlag("refresh",
                             "ask every fleet server now instead of using a view from the last "
                             "minute")},
          .action = membersAction,
      },
      fleetDeviceCommand(),
      reportGroup(),
      Command{
          .word = "reports",
          .usage = "list the reports your fleet's members sent you (newest first)",
          .action = reportsAction,
      },
  };
}

// Only the subcommands do anything; the top word has no action and adds the category under which
// help files it.
Command fleetCommand() {
  return Command{
      .word = "fleet",
      .usage = "run a fleet: sign server lists and shared rules for the people you invite",
      .category = std::string(kServerSideCategory),
      .subcommands = fleetCommands(),
  };
}

}  // namespace trelm::cli
