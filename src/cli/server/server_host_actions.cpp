/*
 * Carries out the server-side commands: it invites, lists and revokes shares, moves links to
 * another address, starts, stops and hardens the service, sets up the rule sync store and serves a
 * local share page. Handlers read their flags, call the serverhost functions, print the result to
 * inv.out() and hand failures back as a Status. Commands that change shares, hardening, the sync
 * store or fleet members build a liveHost, which supplies the system access, the lock path and the
 * unit writers. The user and share commands meet in revoke() and userViews().
 */
#include "cli/server/server_host_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/http_server.h"
#include "base/ip_addr.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/server/public_ip.h"
#include "cli/shared/flag_builders.h"
#include "cli/shared/json_output.h"
#include "cli/shared/qr_text.h"
#include "cli/shared/signal_context.h"
#include "install/replace_binary.h"
#include "install/server_units.h"
#include "serverhost/config_lock.h"
#include "serverhost/fleet_member.h"
#include "serverhost/harden.h"
#include "serverhost/links.h"
#include "serverhost/listening.h"
#include "serverhost/phone_share.h"
#include "serverhost/relocate.h"
#include "serverhost/server_start.h"
#include "serverhost/share_ops.h"
#include "serverhost/share_page.h"
#include "serverhost/shares.h"
#include "serverhost/status_text.h"
#include "serverhost/system_host.h"

namespace trelm::cli {
namespace {

namespace sh = serverhost;

constexpr std::string_view kStoreDataDir = "/var/lib/trelm/sync";

// A missing argument and a blank one both give an empty string. inviteAction takes that to mean
// the server's own link, while the other commands pass it on to cleanShareName.
std::string firstArg(const Invocation& inv) {
  return inv.Args().empty() ? std::string() : std::string(base::TrimSpace(inv.Args().front()));
}

// Fits the terminal drawing to the callback that phoneShareFor and replayShare take, so both print
// the same kind of code.
std::string drawQR(const sh::qrCode& code, bool invert) {
  return qrHalfBlocks(code.size, code.dark, invert);
}

// Fills in the flags that invite and shares have in common. The json and name fields are left
// alone here; serverSharesAction sets them afterwards.
sh::phoneShareRequest phoneRequest(const Invocation& inv) {
  return {.qr = inv.Bool("qr"), .format = inv.String("format"), .invert = inv.Bool("qr-invert")};
}

// The service units and the program's place on the PATH, as the install package writes them.
sh::hostUnits installedHostUnits() {
  // The command line of each unit is put together here from the program path that the caller
  // supplies. With program /usr/local/bin/trelm and share file F, the share's unit runs
  // "/usr/local/bin/trelm serve -c F".
  return {
      .self_install = [] { return install::SelfInstall(); },
      .write_share_unit =
          [](std::string_view name, std::string_view program, std::string_view share_path) {
            return install::WriteShareUnit(
                name, fmt::format("{} serve -c {}", program, share_path));
          },
      .uninstall_share = [](std::string_view name) { return install::UninstallShare(name); },
      .write_sync_store_unit =
          [](std::string_view program) {
            return install::WriteSyncStoreUnit(fmt::format("{} server sync-store", program));
          },
  };
}

// The live machine, for one command.
struct liveHost {
  // Must stay above deps: members are initialised in declaration order and deps.host is a plain
  // pointer taken from this one. It also means that deps, or a copy of it, may not be used after
  // the liveHost is gone.
  std::unique_ptr<sh::serverHost> host = sh::systemServerHost();
  sh::shareDeps deps{.lock_path = std::string(sh::kServerLockPath),
                     .host = host.get(),
                     .units = installedHostUnits(),
                     .listening = sh::isListening,
                     .systemctl = sh::runSystemctl};
};

// Reads at most the fleet-member limit of standard input.
base::Result<std::string> readLimitedStdin() {
  std::string input;
  char buf[8192];
  // The size asked for is never more than what is left of the limit, so input cannot grow past it,
  // and anything beyond the limit stays unread. A pipe may deliver less than was asked for, so
  // reading goes on until a read returns 0. Empty input gives an empty string, not an error.
  while (input.size() < sh::kMaxFleetMemberInput) {
    const std::size_t want = std::min(sizeof(buf), sh::kMaxFleetMemberInput - input.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    // A signal can interrupt a read before any data has come. That is no failure of the input, so
    // the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error("could not read stdin"));
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  return input;
}

// Installs and starts the rule sync store and hardens the routing around it.
sh::enableSyncResult enableSyncLive(liveHost& live) {
  // Both steps are passed as callbacks that hold live by reference, so live has to last for the
  // whole call. The first hardens the core configuration under the server lock; the second writes
  // the unit, makes the data folder and starts the service, in that order, stopping at the first
  // failure.
  return sh::enableSync(
      [&] { return sh::hardenForSync(sh::kServerSingboxPath, live.deps.lock_path, *live.host); },
      [&]() -> base::Status {
        char self[4096];
        // The link leads to the running program, so the unit will start this same binary. readlink
        // does not add a terminating zero, which is why the length n is passed along with the
        // buffer below.
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return base::Fail(base::Error("cannot find executable path"));
        if (auto unit = live.deps.units.write_sync_store_unit(std::string_view(self, n)); !unit) {
          return unit;
        }
        // The store's unit may write only its own folder; the rest of the data folder is
        // read-only to it, so the folder must exist before it starts.
        if (auto made = base::MkdirAll(kStoreDataDir, 0700); !made) return made;
        return sh::runSystemctl({"enable", "--now", "trelm-sync-store.service"});
      });
}

// Gives runFleetMember a store that is running. If the service is already active it returns an
// empty text and changes nothing, so adding a second member does not install the store again.
base::Result<std::string> ensureFleetStore(liveHost& live) {
  if (sh::serviceState("trelm-sync-store.service") == "active") return std::string();
  auto result = enableSyncLive(live);
  if (!result.status) {
    // A failed Result can carry only the error, so text from the part that did run is printed here
    // before it would be lost.
    if (!result.text.empty()) std::cout << result.text << "\n";
    return base::Fail(result.status.error());
  }
  return result.text;
}

base::Status fleetMemberAction(Invocation& inv, bool add) {
  // Command-line arguments can be seen in the process list and tend to stay in the shell history,
  // so the command insists on the flag before it reads anything.
  if (!inv.Bool("stdin")) {
    return base::Fail(base::Error(
        "--stdin is required: credentials are read from stdin, never from arguments"));
  }
  auto input = readLimitedStdin();
  if (!input) return base::Fail(input.error());
  liveHost live;
  // Uses the same lock path as the other commands on this host, so a fleet change and a share
  // change take the same lock. The callback refers to live, which therefore has to outlast the
  // runFleetMember call.
  const sh::fleetMemberDeps deps{.config_path = std::string(sh::kServerSingboxPath),
                                 .lock_path = live.deps.lock_path,
                                 .host = live.host.get(),
                                 .ensure_store = [&] { return ensureFleetStore(live); }};
  auto out = sh::runFleetMember(*input, add, deps);
  if (!out) return base::Fail(out.error());
  inv.out() << *out;
  return base::Ok();
}

// Returns one view for each share, in the same order. serverSharesAction relies on this when it
// pairs views[i] with the share at index i.
std::vector<sh::userView> userViews(const std::vector<sh::shareInfo>& shares) {
  std::vector<sh::userView> views;
  views.reserve(shares.size());
  for (const auto& share : shares) views.push_back(sh::userViewFromShare(share, sh::serviceState));
  return views;
}

base::Status userListAction(Invocation& inv) {
  auto shares = sh::readShares(inv.String("dir"));
  if (!shares) return base::Fail(shares.error());
  const auto views = userViews(*shares);
  if (inv.Bool("json")) return writeJSON(inv.out(), sh::usersReport(views));
  inv.out() << sh::userListText(views);
  return base::Ok();
}

base::Status userShowAction(Invocation& inv) {
  // The name is cleaned before it is used to look for a file in the share folder. The raw argument
  // is not used after this point.
  auto name = sh::cleanShareName(firstArg(inv));
  if (!name) return base::Fail(name.error());
  auto share = sh::readShare(inv.String("dir"), *name);
  if (!share) return base::Fail(share.error());
  const auto view = sh::userViewFromShare(*share, sh::serviceState);
  if (inv.Bool("json")) return writeJSON(inv.out(), sh::userReport(view));
  inv.out() << sh::userShowText(view);
  return base::Ok();
}

// Serves both `user revoke` and `server revoke`. The noun changes nothing but the message: "user"
// and alice give "The user alice was revoked."
base::Status revoke(Invocation& inv, std::string_view noun) {
  auto name = sh::cleanShareName(firstArg(inv));
  if (!name) return base::Fail(name.error());
  liveHost live;
  if (auto done = sh::revokeShare(*name, inv.String("dir"), live.deps); !done) return done;
  inv.out() << fmt::format("✅ The {} {} was revoked.\n", noun, *name);
  return base::Ok();
}

base::Status userRevokeAction(Invocation& inv) { return revoke(inv, "user"); }

// Opens the TCP port of a listen address, so a listen of ":9001" leads to "ufw allow 9001/tcp".
// Without a port the argument would be just "/tcp", so that case is refused before ufw is run. The
// output of ufw goes straight to the terminal.
base::Status openUFW(std::string_view listen) {
  const std::string port = sh::listenPort(listen);
  if (port.empty()) {
    return base::Fail(base::Errorf("the port could not be derived from listen={}", base::Quote(listen)));
  }
  auto run = base::RunProcess(base::Context::Background(),
                              {.path = "ufw",
                               .args = {"allow", port + "/tcp"},
                               .stdout_to = base::Output::Inherit(),
                               .stderr_to = base::Output::Inherit()});
  // Two different failures become one status: ufw could not be run at all, or it ran and ended
  // with an error. Both then get the same prefix naming the port.
  base::Status status = run ? run->Exit() : base::Status(base::Fail(run.error()));
  if (!status) return base::Fail(base::Errorf("ufw allow {}/tcp: {}", port, status.error()));
  return base::Ok();
}

// The last step of both kinds of invite. An empty name marks the server's own link, for which
// --open-ufw has no effect; a share with an empty Listen has no port of its own to open.
base::Status printInvite(Invocation& inv, std::string_view name, const sh::serverConfig& share,
                         std::string_view no_link) {
  const sh::clientLinks links = sh::encodedClientLinks(share);
  // Checked before the firewall step, so no port is opened for a share that has no link to hand
  // out.
  if (links.main.empty()) return base::Fail(base::Error(std::string(no_link)));
  if (!name.empty() && inv.Bool("open-ufw") && !share.Listen.empty()) {
    if (auto opened = openUFW(share.Listen); !opened) return opened;
  }
  auto phone = sh::phoneShareFor(phoneRequest(inv), share.Link, share.UDPLink, drawQR);
  if (!phone) return base::Fail(phone.error());
  // When a phone format or a QR code was asked for and handled, its text replaces the whole
  // invite, so the output is not mixed with instructions for a computer.
  inv.out() << (phone->handled ? phone->text : sh::inviteText(name, links.main, links.udp));
  return base::Ok();
}

// A config that has a Link is shared as it is. A brook config may have none, because a listen
// value such as ":9000" does not say under which address clients reach the server; --host supplies
// that. The link is then built in memory and the config file is not changed.
base::Status inviteOwnServer(Invocation& inv) {
  auto cfg = sh::readServerConfig(inv.String("config"));
  if (!cfg) return base::Fail(cfg.error());
  if (cfg->Link.empty()) {
    const std::string host(base::TrimSpace(inv.String("host")));
    if (host.empty()) {
      return base::Fail(base::Error(
          "generating an invite for a brook server needs --host <VPS_IP_or_domain>"));
    }
    auto link = sh::trelmServerLink(host, *cfg);
    if (!link) return base::Fail(link.error());
    cfg->Link = sh::mustDecodeTrelmLink(*link);
  }
  return printInvite(inv, "", *cfg, "the server config has no link to share");
}

}  // namespace

// Without a name this shows the server's own link and creates nothing. With a name the share comes
// from inviteShareConfig, which may change the host, so the checks that need no host access come
// first.
base::Status inviteAction(Invocation& inv) {
  const std::string raw = firstArg(inv);
  if (raw.empty()) return inviteOwnServer(inv);
  auto name = sh::cleanShareName(raw);
  if (!name) return base::Fail(name.error());
  // A phone format the command cannot print is refused before anything is created.
  if (const std::string_view format = base::TrimSpace(inv.String("format"));
      !format.empty() && format != "link") {
    return base::Fail(base::Error(
        "--format only accepts link (the bare link a phone client can read); leave the flag off "
        "if this is for a computer"));
  }
  liveHost live;
  auto share = sh::inviteShareConfig(*name, inv.String("config"), inv.String("dir"),
                                     base::TrimSpace(inv.String("host")), inv.String("listen"),
                                     inv.String("password"), live.deps);
  if (!share) return base::Fail(share.error());
  return printInvite(inv, *name, *share, fmt::format("the share {} has no link to share", *name));
}

// With a share name or a phone flag, replayShare may answer the request by itself. The service
// states are looked up after that, so a replayed link does not wait for systemctl.
base::Status serverSharesAction(Invocation& inv) {
  auto shares = sh::readShares(inv.String("dir"));
  if (!shares) return base::Fail(shares.error());
  sh::phoneShareRequest request = phoneRequest(inv);
  request.json = inv.Bool("json");
  request.name = firstArg(inv);
  auto phone = sh::replayShare(request, *shares, drawQR);
  if (!phone) return base::Fail(phone.error());
  if (phone->handled) {
    inv.out() << phone->text;
    return base::Ok();
  }
  const auto views = userViews(*shares);
  // Stands before the test for an empty list, so a script gets a report with an empty "shares"
  // array and not the sentence "No shares." The items carry the name, listen and status, and leave
  // out links and passwords, in line with secrets_redacted.
  if (inv.Bool("json")) {
    base::json::Array list;
    for (const auto& v : views) {
      base::json::Object item;
      item.Add("name", v.name).Add("listen", v.listen).Add("status", v.status);
      list.push_back(std::move(item));
    }
    base::json::Object report;
    report.Add("ok", true).Add("secrets_redacted", true).Add("shares", std::move(list));
    return writeJSON(inv.out(), report);
  }
  if (shares->empty()) {
    inv.out() << "No shares.\n";
    return base::Ok();
  }
  inv.out() << "NAME\tLISTEN/TYPE\tSTATUS\n";
  for (std::size_t i = 0; i < shares->size(); ++i) {
    const auto& share = (*shares)[i];
    // A reality share is a user inside the main server and has no listen address or service of its
    // own, so the row shows fixed words in place of those two columns.
    if (share.Config.Type == "reality") {
      inv.out() << fmt::format("{}\treality\tone user inside the main server\n", share.Name);
    } else {
      inv.out() << fmt::format("{}\t{}\t{}\n", share.Name, share.Config.Listen, views[i].status);
    }
  }
  return base::Ok();
}

base::Status serverRevokeAction(Invocation& inv) { return revoke(inv, "share"); }

// Takes one of three paths. A server not run by sing-box gets a link built from --host, with
// nothing saved. A sing-box server without a new host gets its present links printed. With a new
// host, its own link and then the share links are rewritten.
base::Status serverLinkAction(Invocation& inv) {
  auto cfg = sh::readServerConfig(inv.String("config"));
  if (!cfg) return base::Fail(cfg.error());
  std::string host = inv.String("host");
  if (!sh::servedBySingbox(*cfg)) {
    if (host.empty()) {
      return base::Fail(base::Error("usage: sudo trelm server link --host <VPS_IP_or_domain>"));
    }
    auto link = sh::trelmServerLink(host, *cfg);
    if (!link) return base::Fail(link.error());
    inv.out() << *link << "\n";
    return base::Ok();
  }
  const std::string link_host = sh::linkURLHost(cfg->Link);
  // --keep-domain matters only when the present link uses a name. With vpn.example.com in the
  // link, a new --host is dropped and the empty host leads to the printing branch below; with an
  // IP address in the link, ParseAddr succeeds and the move goes ahead.
  if (!host.empty() && inv.Bool("keep-domain") && !link_host.empty() && !base::ParseAddr(link_host)) {
    inv.out() << fmt::format("The links keep the domain {}.\n", link_host);
    host.clear();
  }
  if (host.empty()) {
    // The public address is looked up in this branch alone, to compare it with the one in the
    // link. The note goes to standard error so that standard output holds just the setup text.
    if (const std::string note = sh::linkHostDriftNote(link_host, detectPublicIP()); !note.empty()) {
      std::cerr << note << "\n";
    }
    inv.out() << sh::clientSetupText(*cfg);
    return base::Ok();
  }
  // The moved config is a separate value, so *cfg still has the old address. relocateShares is
  // given the old config further down, so do not overwrite cfg here.
  auto moved = sh::relocateServerConfig(host, *cfg);
  if (!moved) return base::Fail(moved.error());
  if (auto written = sh::writeServerConfig(inv.String("config"), true, *moved); !written) {
    return written;
  }
  // By now the server's own config has been written, so a failure here leaves the links partly
  // moved. The message says so, so that the operator knows the first half was done.
  if (auto shares = sh::relocateShares(inv.String("dir"), host, *cfg); !shares) {
    return base::Fail(base::Errorf(
        "the server's own link now uses {}, but the shared links could not all be updated: {}",
        host, shares.error()));
  }
  inv.out() << fmt::format(
      "The links now use {} (same keys; clients that add the new link update the server they "
      "have).\n",
      host);
  inv.out() << sh::clientSetupText(*moved);
  return base::Ok();
}

// Works on the fixed core configuration path and takes the server lock, like the hardening step of
// enable-sync.
base::Status serverHardenAction(Invocation& inv) {
  liveHost live;
  auto text = sh::hardenServerConfig(sh::kServerSingboxPath, live.deps.lock_path, *live.host);
  if (!text) return base::Fail(text.error());
  inv.out() << *text << "\n";
  return base::Ok();
}

base::Status serverStatusAction(Invocation& inv) {
  const std::string unit(sh::kServerUnit);
  inv.out() << fmt::format("trelm server: {}, boot: {}\n", sh::serviceState(unit),
                           sh::serviceEnabledState(unit));
  auto cfg = sh::readServerConfig(sh::kServerConfigPath);
  // The service line has already been printed and is useful by itself, so a config that cannot be
  // read ends the command with success. Shares that cannot be read count as 0 in the summary for
  // the same reason.
  if (!cfg) return base::Ok();
  auto shares = sh::readShares(sh::kShareDir);
  inv.out() << sh::serverStatusSummary(shares ? shares->size() : 0, *cfg) << "\n";
  return base::Ok();
}

// Checks for the unit file first, so that a host without an installation gets told which command
// to run and not a systemctl error.
base::Status serverStartAction(Invocation& inv) {
  struct stat st {};
  if (::stat("/etc/systemd/system/trelm-server.service", &st) != 0) {
    return base::Fail(
        base::Error("trelm server is not installed yet. First run: sudo trelm server install"));
  }
  // "enable --now" starts the service and turns on start-at-boot in one call. Both stay in effect
  // if one of the later steps fails.
  if (auto started = sh::runSystemctl({"enable", "--now", std::string(sh::kServerUnit)}); !started) {
    return started;
  }
  auto cfg = sh::readServerConfig(sh::kServerConfigPath);
  if (!cfg) return base::Fail(cfg.error());
  // systemctl can report success for a service that exits soon afterwards or does not serve, so
  // the success message waits for this confirmation. It needs the config to know what kind of
  // server to expect.
  if (auto serving = sh::confirmServerStarted(*cfg, sh::kServerSingboxPath, *sh::systemServerHost());
      !serving) {
    return serving;
  }
  inv.out() << "✅ trelm server started, and start-at-boot is on.\n";
  return base::Ok();
}

// Undoes what serverStartAction turned on: "disable --now" stops the service and takes it out of
// the boot sequence. The config and the shares are not touched, so a later start brings back the
// same server.
base::Status serverDownAction(Invocation& inv) {
  if (auto stopped = sh::runSystemctl({"disable", "--now", std::string(sh::kServerUnit)}); !stopped) {
    return stopped;
  }
  inv.out() << "✅ trelm server stopped, and start-at-boot is off.\n";
  return base::Ok();
}

base::Status serverEnableSyncAction(Invocation& inv) {
  liveHost live;
  const sh::enableSyncResult result = enableSyncLive(live);
  // Printed whether or not the setup succeeded, since the hardening step may have something to
  // report even when the store did not start. The status is returned after that.
  if (!result.text.empty()) inv.out() << result.text << "\n";
  return result.status;
}

base::Status serverUIAction(Invocation& inv) {
  const std::string listen = inv.String("listen");
  // The page is served over plain HTTP and deals with share links, so an address that other
  // machines can reach is refused before a port is opened.
  if (!sh::isLoopbackListen(listen)) {
    return base::Fail(
        base::Error("server ui may only listen on a local address, 127.0.0.1:8787 for example"));
  }
  // Bounded, so a page left open to a stalled or flooding client cannot tie the host up.
  auto server = base::http::Server::ListenTcp(listen, {.read_header_timeout = std::chrono::seconds(10),
                                                       .read_timeout = std::chrono::seconds(30),
                                                       .write_timeout = std::chrono::seconds(30),
                                                       .max_body_bytes = sh::kSharePageMaxBody,
                                                       .max_handler_threads = 8,
                                                       .max_sessions = 32});
  if (!server) return base::Fail(server.error());
  inv.out() << fmt::format("trelm server ui: http://{}\n", listen)
            << "Tip: keep it on 127.0.0.1 and access it through SSH port forwarding.\n";
  // The call at the end blocks until a signal arrives. Without the flush, a buffered output could
  // hold back the address for as long as the page is running.
  inv.out().flush();
  // The page gets a copy of live.deps, whose host pointer leads back into live, and the request
  // handler refers to the page. Both are locals of this function, so they last until
  // runUntilSignalled returns.
  liveHost live;
  const sh::sharePage page{.host = inv.String("host"),
                           .shares_dir = inv.String("dir"),
                           .deps = live.deps,
                           .state = sh::serviceState};
  return runUntilSignalled(inv.context(), [&](const base::Context& ctx) {
    (*server)->Serve(ctx, [&](const base::Context&, const base::http::Request& request) {
      return sh::handleSharePage(page, request);
    });
    // Keeps the server up until the context ends, which is how a signal reaches this code. Close
    // then runs while page and live still exist. Stopping this way is the normal end, so the
    // result is a success.
    ctx.WaitDone();
    (*server)->Close();
    return base::Status();
  });
}

base::Status fleetMemberAddAction(Invocation& inv) { return fleetMemberAction(inv, true); }
base::Status fleetMemberRmAction(Invocation& inv) { return fleetMemberAction(inv, false); }

// Builds the commands under `user`. The caller supplies the invite flags, and they must include
// the names that inviteAction and its helpers read: config, dir, host, listen, password, open-ufw,
// qr, format and qr-invert.
std::vector<Command> userCommands(std::vector<Flag> invite_flags) {
  // Small factories, because each command owns its list of flags and needs its own copy. The names
  // have to match the strings that the actions pass to inv.String and inv.Bool.
  const auto dir = [] { return TextFlag("dir", "/etc/trelm/shares", "user / share config directory"); };
  const auto json = [] { return BoolFlag("json", "print machine-readable JSON"); };
  // Since any number of arguments is accepted, a missing name is left to the action: show and
  // revoke pass it to cleanShareName, while invite falls back to the server's own link. Allowing
  // flags after the arguments makes "show alice --json" work.
  return {
      Command{.word = "list", .usage = "list trelm users", .flags = {dir(), json()}, .action = userListAction},
      Command{.word = "show",
              .usage = "show one user",
              .args = "<name>",
              .arguments = Arguments::kAny,
              .flags_after_args = true,
              .flags = {dir(), json()},
              .action = userShowAction},
      Command{.word = "invite",
              .usage = "create a user, or show an existing user's link again (--qr for a phone)",
              .args = "<name>",
              .arguments = Arguments::kAny,
              .flags_after_args = true,
              .flags = std::move(invite_flags),
              .action = inviteAction},
      Command{.word = "revoke",
              .usage = "revoke one user",
              .args = "<name>",
              .arguments = Arguments::kAny,
              .flags_after_args = true,
              .flags = {dir()},
              .action = userRevokeAction},
  };
}

}  // namespace trelm::cli
