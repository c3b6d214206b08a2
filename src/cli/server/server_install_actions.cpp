// The actions of `server install`, `up`, `rotate`, `logs` and `uninstall` over the live host:
// its systemd, ufw, resolver and the program's place on the PATH.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/checks/log_archive.h"
#include "cli/server/public_ip.h"
#include "cli/server/server_host_actions.h"
#include "cli/shared/json_output.h"
#include "cli/shared/version.h"
#include "install/replace_binary.h"
#include "install/server_units.h"
#include "install/service_logs.h"
#include "install/show_logs.h"
#include "serverhost/config_lock.h"
#include "serverhost/links.h"
#include "serverhost/server_config.h"
#include "serverhost/server_install.h"
#include "serverhost/server_start.h"
#include "serverhost/server_uninstall.h"
#include "serverhost/system_host.h"
#include "srvgen/reality_sni.h"

namespace trelm::cli {
namespace {

namespace sh = serverhost;

// The addresses the system resolver gives for a domain; a failed lookup gives none.
std::vector<std::string> lookupHost(std::string_view domain) {
  // A zeroed family asks for IPv4 and IPv6 alike. The stream type keeps the resolver from listing
  // an address once for each socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  // On failure getaddrinfo has handed over no list, so this early return has nothing to free.
  if (::getaddrinfo(std::string(domain).c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // The address sits at a different offset in the two socket structures, so the family decides
    // which one is read. Whatever is not AF_INET is read as IPv6.
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof(text)) == nullptr) continue;
    // Repeats are dropped and the resolver's order is kept. The text is copied into the vector, so
    // it outlives freeaddrinfo.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// Ties the install logic to the real machine: each callable acts on this host when it is called,
// not when the struct is built. The struct holds a plain pointer to the invocation's output
// stream, so it must not outlive `inv`. Install, up and rotate all take their dependencies from
// here.
sh::serverInstallDeps liveInstallDeps(Invocation& inv) {
  return {
      .core_doc_path = std::string(sh::kServerSingboxPath),
      .lock_path = std::string(sh::kServerLockPath),
      .detect_public_ip = [] { return detectPublicIP(); },
      .lookup_host = lookupHost,
      .sni_advice = [](std::string_view sni) { return srvgen::CheckRealitySNI(sni); },
      .self_install = [] { return install::SelfInstall(); },
      .write_server_unit = [](std::string_view exec_line) { return install::WriteServerUnit(exec_line); },
      .server_state = [] { return sh::serviceState(install::kServerServiceName); },
      .restart_server = [] { return install::RestartServer(); },
      .open_ufw = sh::openUFWRules,
      .out = &inv.out(),
      .err = &std::cerr,
  };
}

// Install and up both read their options here, so the two commands share one set of flag names.
// Rotate builds its own, smaller set.
sh::serverInstallFlags installFlags(const Invocation& inv) {
  return {.config = inv.String("config"),
          .protocol = inv.String("protocol"),
          .sni = inv.String("sni"),
          .port = inv.Int("port"),
          .tcp_only = inv.Bool("tcp-only"),
          .listen = inv.String("listen"),
          .password = inv.String("password"),
          .host = inv.String("host"),
          .prefer_host = inv.String("prefer-host"),
          .force = inv.Bool("force"),
          .open_ufw = inv.Bool("open-ufw")};
}

// systemd's word that the unit started is not enough: a core that fails at once is restarted
// by systemd for ever while the command would have said it runs.
base::Status startServer(Invocation& inv, std::string_view config_path,
                         const std::vector<std::string>& opened) {
  // The order matters: the unit is enabled first, then the config is read to learn what to check,
  // then the server is checked. A config that cannot be read therefore fails the command after the
  // unit was already enabled.
  if (auto started = install::EnableServer(); !started) return started;
  auto cfg = sh::readServerConfig(config_path);
  if (!cfg) return base::Fail(cfg.error());
  if (auto serving = sh::confirmServerStarted(*cfg, sh::kServerSingboxPath, *sh::systemServerHost());
      !serving) {
    return serving;
  }
  // Printed only once the server is confirmed. The list is empty after a first install and when up
  // ran without --open-ufw, and then there is no ufw line.
  if (!opened.empty()) inv.out() << fmt::format("✅ ufw now allows: {}\n", fmt::join(opened, ", "));
  inv.out() << "✅ trelm server started, with start-at-boot on. To see its state: trelm server "
               "status; to stop it: sudo trelm server down\n";
  return base::Ok();
}

}  // namespace

// Unlike up, this does not go on to startServer; the result of the install step is the result of
// the command.
base::Status serverInstallAction(Invocation& inv) {
  return sh::serverInstall(installFlags(inv), liveInstallDeps(inv));
}

// Takes one of two paths: without a unit it installs and then starts, with one it only starts.
// Both end in startServer, so success is reported in the same way.
base::Status serverUpAction(Invocation& inv) {
  const sh::serverInstallFlags flags = installFlags(inv);
  if (!install::ServerUnitInstalled()) {
    // All the flags, --open-ufw among them, go to the install step, so startServer gets an empty
    // rule list. A failed install returns before anything is started.
    if (auto installed = sh::serverInstall(flags, liveInstallDeps(inv)); !installed) return installed;
    return startServer(inv, flags.config, {});
  }
  inv.out() << "trelm server is already installed, so it is just started (to change protocol or "
               "regenerate keys: sudo trelm server install --force).\n";
  std::vector<std::string> opened;
  // On this path only the config path and --open-ufw are used from the flags. The rules come from
  // the config on disk, not from --port, and are opened before the start, so a failure here leaves
  // the service untouched.
  if (flags.open_ufw) {
    auto cfg = sh::readServerConfig(flags.config);
    if (!cfg) {
      return base::Fail(base::Wrap(cfg.error(), "reading the server config so --open-ufw can be applied"));
    }
    opened = sh::serverUFWRules(*cfg);
    if (auto allowed = sh::openUFWRules(opened); !allowed) return allowed;
  }
  return startServer(inv, flags.config, opened);
}

base::Status serverRotateAction(Invocation& inv) {
  return sh::serverRotate({.config = inv.String("config"),
                           .host = inv.String("host"),
                           .password = inv.String("password"),
                           .no_restart = inv.Bool("no-restart")},
                          liveInstallDeps(inv));
}

base::Status serverLogsAction(Invocation& inv) {
  const int lines = static_cast<int>(inv.Int("lines"));
  if (inv.Bool("json")) {
    // A JSON report is one finished document made from a fixed tail, while following has no end,
    // so the pair is refused before any log is read.
    if (inv.Bool("follow")) return base::Fail(base::Error("--json and --follow cannot be used together"));
    // The text and the status of the read both go into the report, together with the number of
    // lines asked for.
    const install::logText tail = install::TailLogs(install::kServerServiceName, lines);
    return writeJSON(inv.out(), logsReportFromTail("server", lines, tail.Text, tail.Status, BuildVersion()));
  }
  return install::ShowLogs(install::kServerServiceName, lines, inv.Bool("follow"));
}

// The paths are the fixed ones, with no --config read here. The removal steps are passed as
// callables, so serverUninstall decides their order and whether each one runs. Root is judged by
// the effective user id, which is 0 under sudo.
base::Status serverUninstallAction(Invocation& inv) {
  return sh::serverUninstall({.core_doc_path = std::string(sh::kServerSingboxPath),
                              .config_path = std::string(sh::kServerConfigPath),
                              .share_dir = std::string(sh::kShareDir),
                              .uninstall_server = [] { return install::UninstallServer(); },
                              .uninstall_share = [](std::string_view share) { return install::UninstallShare(share); },
                              .uninstall_sync_store = [] { return install::UninstallSyncStore(); },
                              .running_as_root = [] { return ::geteuid() == 0; },
                              .out = &inv.out(),
                              .err = &std::cerr});
}

}  // namespace trelm::cli
