/*
 * Builds the command table of `trelm server` and turns parsed invocations into calls on the
 * functions that do the work. serverCommands puts the table together from serverSub, which makes
 * one entry, and small wrappers that take an entry and hide it, loosen its argument rules or add a
 * description. The actions defined here serve the server list: they read arguments and flags, and
 * pass them on with the Guardian's socket path and the output stream. Other entries point at
 * actions declared in the included headers. Flag lists used by more than one command come from
 * shared functions, so their names and defaults cannot drift apart.
 */
#include "cli/server/server_commands.h"
#include "cli/server/server_deploy.h"

#include "base/strings.h"
#include "cli/server/server_change.h"
#include "cli/server/server_doctor.h"
#include "cli/server/server_host_actions.h"
#include "cli/server/server_list.h"
#include "cli/server/sync_store_command.h"
#include "cli/shared/confirm_tty.h"
#include "cli/shared/flag_builders.h"
#include "cli/shared/flags_after_args.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

// The actions here take the path from this one place, so they all reach the same Guardian. It
// returns an owned string because the callees take a const std::string&.
std::string guardianSocket() { return std::string(guardianapi::kGuardianSocketPath); }

// Returns an empty string when nothing was typed. The actions pass that on, and serverUse and
// serverRemove answer it with their usage line, so no check is needed here.
std::string firstArg(const Invocation& inv) {
  // front() on an empty list is undefined, so the emptiness test has to come first.
  return inv.Args().empty() ? std::string() : inv.Args().front();
}

// Gathers everything into a view first and prints afterwards. The action itself always returns Ok:
// an empty list is not a failure and gets a text of its own.
base::Status serverListAction(Invocation& inv) {
  // The --test flag is passed into the gathering step, because measuring sends packets and has to
  // happen before anything is rendered.
  const serverListView view =
      gatherServerList(inv.context(), guardianSocket(), inv.String("config"), inv.Bool("test"));
  inv.out() << (view.entries.empty() ? renderNoServerList(view) : renderServerList(view));
  return base::Ok();
}

// Trimming and the check for an empty name are left to serverUse, so the raw argument is passed
// on.
base::Status serverUseAction(Invocation& inv) {
  return serverUse(inv.context(), guardianSocket(), firstArg(inv), inv.out());
}

// The trailing flag when one was written, else the parsed flag, trimmed.
std::string flagValue(const Invocation& inv, const trailingFlags& trailing,
                      const std::string& name) {
  // A flag after the argument wins over one before it: with `--name a LINK --name b` the parsed
  // flag holds a, the trailing one b, and the result is b. A trailing flag with an empty value
  // wins too, since only its presence is tested.
  auto found = trailing.values.find(name);
  // The returned string is built within this expression, so it does not depend on any temporary
  // that the conditional creates.
  return std::string(
      base::TrimSpace(found != trailing.values.end() ? found->second : inv.String(name)));
}

// Accepts options on either side of the link. For `server add LINK --name home`, flagsAfterArgs
// leaves LINK as the one positional and puts home under "name"; flagValue then prefers that over
// the flag parsed earlier.
base::Status serverAddAction(Invocation& inv) {
  // Both names are listed as flags that take a value; the last list, for flags without one, is
  // empty.
  auto trailing = flagsAfterArgs(inv.Args(), {"name", "udp"}, {});
  if (!trailing) return base::Fail(trailing.error());
  // Exactly one link that is not blank is required. The size is tested first, so front() is
  // reached only when there is an element. Two positionals are refused rather than guessing which
  // one is the link.
  if (trailing->positional.size() != 1 || base::TrimSpace(trailing->positional.front()).empty()) {
    return base::Fail(base::Error(
        "usage: trelm server add '<trelm:// link>' [--udp '<trelm:// link>'] [--name <name>]"));
  }
  // The name and the UDP link may both be empty here; the flag's help promises a name derived from
  // the link in that case.
  return addServerThroughGuardian(
      inv.context(), guardianSocket(), flagValue(inv, *trailing, "name"),
      base::TrimSpace(trailing->positional.front()), flagValue(inv, *trailing, "udp"), inv.out());
}

// An empty name is passed through as well, and serverRemove turns it into the usage line.
base::Status serverRemoveAction(Invocation& inv) {
  return serverRemove(inv.context(), guardianSocket(), firstArg(inv), inv.out());
}

// Looks for "yes" first and then for "y", and the first one present decides, whatever the other
// says: after the argument, `--yes=false -y` gives false. Any value other than "true" counts as
// no.
bool trailingYes(const trailingFlags& trailing) {
  for (const char* name : {"yes", "y"}) {
    auto found = trailing.values.find(name);
    if (found != trailing.values.end()) return found->second == "true";
  }
  // Neither spelling followed the argument. This false cannot be told from an explicit no, which
  // is why the caller also checks whether the keys are present.
  return false;
}

// With no argument the command behaves as "status", so typing it bare changes nothing. An unknown
// word is not caught here; serverAutoSwitch refuses it and quotes it back.
base::Status serverAutoSwitchAction(Invocation& inv) {
  // The alias is listed next to the full name because trailing flags are stored under the spelling
  // that was typed.
  auto trailing = flagsAfterArgs(inv.Args(), {}, {"yes", "y"});
  if (!trailing) return base::Fail(trailing.error());
  // Trimmed and lowered, so " ON " reaches serverAutoSwitch as "on".
  const std::string value = trailing->positional.empty()
                                ? "status"
                                : base::ToLower(base::TrimSpace(trailing->positional.front()));
  // The flag parsed before the argument counts only when neither spelling came after it. For
  // `--yes on --yes=false`, trailingYes is false and the key "yes" is present, so the earlier true
  // is ignored and the user is asked. Without the two contains checks, a later no could not
  // withdraw an earlier yes.
  const bool yes =
      trailingYes(*trailing) ||
      (inv.Bool("yes") && !trailing->values.contains("yes") && !trailing->values.contains("y"));
  // confirmOnTTY is handed over as a function and not called here, so the question comes up only
  // if serverAutoSwitch decides to ask it.
  return serverAutoSwitch(inv.context(), guardianSocket(), value, yes, confirmOnTTY, inv.out());
}

// The args text does two jobs: it names the arguments for the user and sets the rule. Empty text
// means the command takes none; any text means kAny, which leaves the counting to the action. A
// new command that takes an argument therefore needs a text here, or takingAShareName around it.
Command serverSub(std::string word, std::string usage, Action action, std::vector<Flag> flags = {},
                  std::string args = "") {
  // args is copied while the other strings are moved, because the arguments line reads args again
  // after it. Moving it would leave its content unspecified and could turn a command with
  // arguments into one without.
  Command command{
      .word = std::move(word),
      .usage = std::move(usage),
      .args = args,
      .arguments = args.empty() ? Arguments::kNone : Arguments::kAny,
      .flags = std::move(flags),
      .action = std::move(action),
  };
  return command;
}

// Sets only the hidden mark. The action, flags and argument rule stay as they were, and the entry
// remains in the table.
Command hiddenSub(Command command) {
  command.hidden = true;
  return command;
}

// A share command takes the share's name, with its options before or after it as people
// write them ("server shares alice --qr"); `server shares` has no name in its usage line, but
// its phone form needs one.
Command takingAShareName(Command command) {
  // Replaces what serverSub chose. "shares" has an empty args text and so starts as kNone, under
  // which `server shares alice` would not be allowed.
  command.arguments = Arguments::kAny;
  command.flags_after_args = true;
  return command;
}

// Adds the longer text next to the one-line usage, which stays in place.
Command withDescription(Command command, std::string description) {
  command.description = std::move(description);
  return command;
}

// Creating, listing and revoking shares all start from this default directory, so they find each
// other's files unless --dir says otherwise. Callers change only the wording.
Flag sharesDirFlag(std::string usage = "share config directory") {
  return TextFlag("dir", "/etc/trelm/shares", std::move(usage));
}

// The default site that reality and hysteria2 borrow for their handshake.
constexpr std::string_view kDefaultHandshakeSite = "www.microsoft.com";

// Takes the site from the constant, so the help follows when the constant changes. The sni flags
// themselves default to an empty string, not to this site.
std::string sniHelp() {
  return "the real site reality/hysteria2 borrows (default " + std::string(kDefaultHandshakeSite) +
         "); avoid a site whose certificate chain is large, the reality handshake tends to fail "
         "with one";
}

// Used by both `install` and `up`, so an option added here appears in the two of them. The port
// flag defaults to 0 while its help names 443, so 0 stands for a port that was not given. Several
// options concern one protocol only, such as listen and password for brook; the list itself does
// not check such combinations.
std::vector<Flag> serverInstallFlags() {
  return {
      serverConfigFlag("where to write the server config"),
      TextFlag("protocol", "reality",
               "protocol: reality (default, the choice under heavy blocking) | hysteria2 (the fast "
               "lane) | brook (the simple fallback)"),
      TextFlag("sni", "", sniHelp()),
      IntFlag("port", "0",
              "reality/hysteria2 listen port (default 443, the most natural one; change it only "
              "if that port is taken or restricted)"),
      BoolFlag("tcp-only",
               "reality over TCP only, without the hysteria2 UDP fast lane (it is included by "
               "default: safe and fast)"),
      TextFlag("listen", ":9999", "brook listen address"),
      TextFlag("password", "", "brook password (generated when empty)"),
      TextFlag("host", "", "public address or domain (the public IP is auto-detected when empty)"),
      TextFlag("prefer-host", "",
               "use this domain in the links if it points to this server (otherwise the detected "
               "public IP)"),
      BoolFlag("force", "overwrite an existing server config"),
      BoolFlag("open-ufw",
               "run ufw allow after installing (reality+hysteria2 opens both tcp and udp)"),
  };
}

// These options describe a server on another host, so there is no config path among them and
// --force speaks of the remote file. UsageNamesDefault marks the port flag because its usage text
// already names the real default, 443, while the flag holds 0. The SSH password has no flag that
// takes it as a value: --password-stdin only says that it will be read from standard input.
std::vector<Flag> deployFlags() {
  return {
      TextFlag("protocol", "reality", "protocol: reality (default) | hysteria2 | brook"),
      TextFlag("sni", "", sniHelp()),
      UsageNamesDefault(IntFlag("port", "0", "listen port (default 443)")),
      BoolFlag("force", "overwrite an existing server config on the remote host"),
      TextFlag("name", "",
               "add it to this machine's server list under this name once installed (your "
               "current exit does not change)"),
      IntFlag("ssh-port", "0", "the server's SSH port, if it is not 22"),
      BoolFlag("password-stdin",
               "read the SSH password from the first line of stdin (used by the menu's Set Up a "
               "New Server window; never stored)"),
      BoolFlag("json", "print progress as JSON lines (used by the menu)"),
      BoolFlag("forget-host-key",
               "forget the fingerprint trelm recorded for this server (after you reinstalled it)"),
  };
}


// A group without an action of its own: the work is done by its add and rm subcommands, which
// share one flag. It is hidden from ordinary users, being run over ssh by the fleet admin.
Command fleetMemberCommand() {
  // The credentials arrive on standard input, so they do not show up in the process list as
  // command-line arguments would.
  const Flag stdin_flag = BoolFlag(
      "stdin", "read one line of JSON with uuid and hy2_password from standard input (required)");
  // Captures by reference, which is sound because it is called only while the return value is
  // being built, when stdin_flag still exists.
  auto member = [&](std::string word, std::string usage) {
    // The action is chosen before word is moved in the next statement. In the other order the
    // comparison would read a moved-from string. Any word except "add" selects removal, so a third
    // subcommand would need its own branch.
    Action action = word == "add" ? Action(fleetMemberAddAction) : Action(fleetMemberRmAction);
    return serverSub(std::move(word), std::move(usage), std::move(action), {stdin_flag});
  };
  return Command{
      .word = "fleet-member",
      .usage =
          "add or remove one fleet member's credentials on this server (run by the fleet "
          "admin over ssh)",
      .hidden = true,
      .subcommands = {member("add", "add one fleet member's credentials"),
                      member("rm", "remove one fleet member's credentials")},
  };
}

}  // namespace

// The single definition of --config and its short form -c for server commands, so they agree on
// the default path. Outside the anonymous namespace, as is shareFlags, so other command tables can
// use it.
Flag serverConfigFlag(std::string usage) {
  return WithAliases(TextFlag("config", "/etc/trelm/server.yaml", std::move(usage)), {"c"});
}

// One list for every kind of server, although listen, password and open-ufw matter only for a
// brook share. --format and --qr change how the link is shown; --qr-invert only flips the colours
// of the code that --qr draws.
std::vector<Flag> shareFlags() {
  return {
      serverConfigFlag(),
      sharesDirFlag(),
      TextFlag("host", "",
               "public address or domain (needed by a brook server; a reality link usually "
               "already carries it)"),
      BoolFlag("open-ufw", "run ufw allow <port>/tcp after creating a brook share"),
      TextFlag("listen", "",
               "brook only: listen address for a new user (a port is allocated when empty)"),
      TextFlag("password", "", "brook only: password for a new user (generated when empty)"),
      TextFlag("format", "",
               "link: print the bare link a phone client can read instead of the invite"),
      BoolFlag("qr",
               "draw the link as a QR code to scan with a phone client (keeps the credential out "
               "of your shell history)"),
      BoolFlag("qr-invert",
               "invert for a dark terminal (drawn with the polarity a light terminal needs by "
               "default)"),
  };
}

// Each call builds a fresh table. An entry without an args text takes no arguments unless
// takingAShareName wraps it. The hidden share, shares, revoke and stop keep old spellings working,
// and stop runs the same action as down, so a change to serverDownAction affects both. In doctor
// and ui, --shares-dir is an alias of --dir for the share directory, while --dir in logs is the
// archive directory.
std::vector<Command> serverCommands() {
  return {
      serverSub("list", "list the configured servers and mark the one in use", serverListAction,
                {ClientConfigFlag("client config path"),
                 BoolFlag("test",
                          "also measure latency and reachability (sends packets outside the "
                          "tunnel)")}),
      serverSub("use",
                "switch to another server in the list (hot-switch first; only a failed switch "
                "needs a restart)",
                serverUseAction, {}, "<name>"),
      serverSub("add",
                "add a server to the list from its link (a new link for a server you already "
                "have replaces its address)",
                serverAddAction,
                {TextFlag("name", "", "name for it in the list (derived from the link when empty)"),
                 TextFlag("udp", "", "its UDP (hysteria2) link, if it has one")},
                "'<trelm:// link>'"),
      serverSub("auto-switch",
                "let trelm switch to another server in the list when the current one stops "
                "working (off by default; changes your public IP)",
                serverAutoSwitchAction,
                {WithAliases(BoolFlag("yes",
                                      "turn it on without asking (you have read that your public "
                                      "IP will change)"),
                             {"y"})},
                "on|off|status"),
      serverSub("rm", "remove a server from the list (not the one in use)", serverRemoveAction, {},
                "<name>"),
      serverSub("deploy",
                "install a trelm server onto a VPS from this machine (over ssh; a password "
                "given with --password-stdin is used once and never stored)",
                serverDeployAction, deployFlags(), "<user@host>"),
      serverSub("install", "install the trelm server service", serverInstallAction,
                serverInstallFlags()),
      serverSub("link", "generate a client trelm:// link", serverLinkAction,
                 {serverConfigFlag(),
                  TextFlag("host", "",
                           "public address or domain (for a reality/hysteria2 server: move its "
                           "links to this address, keeping their keys)"),
                  sharesDirFlag("share config directory (its links move with --host too)"),
                  BoolFlag("keep-domain",
                           "with --host: leave links that already use a domain as they are")}),
      hiddenSub(takingAShareName(serverSub("share", "same as trelm user invite (kept for old scripts)",
                                           inviteAction, shareFlags(), "<name>"))),
      hiddenSub(takingAShareName(serverSub(
          "shares", "same as trelm user list (kept for old scripts)", serverSharesAction,
          {sharesDirFlag(), BoolFlag("json", "print machine-readable JSON (credentials redacted)"),
           TextFlag("format", "", "link: print one share's bare link (a name is required)"),
           BoolFlag("qr", "draw one share's link as a QR code (a name is required)"),
           BoolFlag("qr-invert", "invert for a dark terminal")}))),
      withDescription(
          serverSub("harden",
                    "stop people who have your link from reaching this server's own local "
                    "services and network",
                    serverHardenAction),
          "Adds a rule to the server's sing-box config: connections through the tunnel may not go "
          "to this\nserver's loopback address, its private network, or the cloud metadata address "
          "(169.254.169.254).\nAnyone holding a link to this server (including links made with "
          "`trelm server share`) could reach those\nbefore. Keys and users are not changed. "
          "Servers installed after this version already have the rule."),
      fleetMemberCommand(),
      withDescription(
          serverSub("enable-sync",
                    "let your Mac and iPhone sync their rules through this server (encrypted; "
                    "nothing new is opened to the Internet)",
                    serverEnableSyncAction),
          "Installs a small store that listens on this server's loopback address only and keeps "
          "one encrypted\nblob per link. Devices reach it through their own tunnel; the server "
          "cannot read what it keeps.\nAlso refreshes the server's routing so that store is the "
          "only loopback destination the tunnel may reach."),
      hiddenSub(serverSub("sync-store",
                          "run the loopback-only store that keeps your encrypted rules for your "
                          "other devices (started by trelm server enable-sync)",
                          syncStoreAction)),
      hiddenSub(takingAShareName(serverSub("revoke",
                                           "same as trelm user revoke (kept for old scripts)",
                                           serverRevokeAction, {sharesDirFlag()}, "<name>"))),
      serverSub(
          "rotate", "rotate the server password and generate a new link", serverRotateAction,
          {serverConfigFlag(),
           TextFlag("host", "", "the public address or domain to put in the new link"),
           TextFlag("password", "", "the new password (generated when empty)"),
           BoolFlag("no-restart", "write the config only, do not restart a running server")}),
      serverSub("up",
                "install and start in one step (reality+hysteria2 by default, public IP "
                "auto-detected)",
                serverUpAction, serverInstallFlags()),
      serverSub("down", "stop it and disable start-at-boot", serverDownAction),
      serverSub("start", "start it and enable start-at-boot", serverStartAction),
      hiddenSub(serverSub("stop", "same as trelm server down", serverDownAction)),
      serverSub("status", "show the service state", serverStatusAction),
      serverSub("doctor", "diagnose the trelm server's configuration and runtime state",
                serverDoctorAction,
                {serverConfigFlag(),
                 WithAliases(sharesDirFlag("user / share config directory"), {"shares-dir"}),
                 BoolFlag("json", "print machine-readable JSON")}),
      serverSub(
          "logs", "show the trelm server log", serverLogsAction,
          {WithAliases(IntFlag("lines", "100", "show the last N log lines"), {"n"}),
           BoolFlag("json", "print JSON an agent can read"),
           WithAliases(BoolFlag("follow", "follow the log"), {"f"}),
           BoolFlag("archive", "save the raw log and a diagnostic snapshot to a local directory"),
           TextFlag("dir", ".trelm-log-archives", "log archive directory")}),
      serverSub("ui", "start the local web admin UI", serverUIAction,
                {TextFlag("listen", "127.0.0.1:8787", "web UI listen address"),
                 TextFlag("host", "", "the public address or domain to put in the link"),
                 WithAliases(sharesDirFlag("user / share config directory"), {"shares-dir"})}),
      serverSub("uninstall", "uninstall the trelm server service", serverUninstallAction),
  };
}

}  // namespace trelm::cli
