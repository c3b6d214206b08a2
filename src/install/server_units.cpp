/*
 * Writes, starts, stops and removes the systemd units of the server, its shares and the rule sync
 * store. A unit's text is a fixed head, an ExecStart line and a fixed tail; it is written to the
 * host's unit folder and followed by a daemon-reload. The functions ending in "At" take the host
 * to work on, and the public ones call them with one shared default host. Share names and command
 * lines are checked before they reach a path, a unit file or systemctl.
 */
#include "install/server_units.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::install {
namespace {

// Ends inside [Service] with a line break, so the ExecStart line appended next lands in that
// section.
constexpr std::string_view kServerUnitHead =
    "[Unit]\n"
    "Description=trelm server\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n";

// Continues [Service] after ExecStart. ProtectSystem=strict makes the file system read-only for
// the service apart from a few kernel mounts, so a new place to write has to be added to
// ReadWritePaths. Share units use this text too. The lines starting with "#" are part of the
// written unit, where systemd skips them.
constexpr std::string_view kServerUnitTail =
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "LimitNOFILE=1048576\n"
    "UMask=0077\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "ReadOnlyPaths=/etc/trelm\n"
    "ReadWritePaths=/var/lib/trelm\n"
    "# AF_NETLINK:reality/hysteria2 用的内嵌 sing-box 要订阅路由/接口更新,缺它启动即\n"
    "# FATAL(\"subscribe route updates: address family not supported\")。brook 用不到但无害。\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "# CAP_NET_BIND_SERVICE:reality 默认监听 443(特权端口),空 CapabilityBoundingSet 会把它\n"
    "# 从 root 也剥掉,导致 bind 443 permission denied。给最小绑定特权(高端口的 brook 用不到但无害)。\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "LockPersonality=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr std::string_view kSyncStoreUnitHead =
    "[Unit]\n"
    "Description=trelm rule sync store (loopback only)\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n";

// The allow list takes precedence over the deny list in systemd, so the pair leaves just loopback
// traffic. The writable path is the store's own folder, narrower than the server's /var/lib/trelm.
constexpr std::string_view kSyncStoreUnitTail =
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "UMask=0077\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=true\n"
    "ReadWritePaths=/var/lib/trelm/sync\n"
    "IPAddressDeny=any\n"
    "IPAddressAllow=localhost\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// systemd expands "%" specifiers in ExecStart: doubled, the line runs exactly as given.
std::string execStartLine(std::string_view exec_line) {
  // For example "run --tag 50%" becomes "ExecStart=run --tag 50%%", which systemd reads back as a
  // single "%". Quotes and spaces are left as they are, so splitting into arguments is up to
  // systemd's own rules.
  std::string line = "ExecStart=";
  for (const char c : exec_line) {
    line += c;
    if (c == '%') line += '%';
  }
  return line + "\n";
}

// A line break would start another directive of the unit; no control character belongs in
// a command line.
base::Status validateExecLine(std::string_view exec_line) {
  for (const char c : exec_line) {
    // Without the cast, bytes from 0x80 up are negative where char is signed and would count as
    // control characters, refusing UTF-8 paths. Tab is refused along with the line breaks.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return base::Fail(base::Errorf("exec line holds a control character: {}",
                                     base::Quote(base::CutForMessage(exec_line))));
    }
  }
  return base::Ok();
}

// The service name is joined in unchecked, so a name built from a share must have passed
// ValidateShareName.
std::string unitPath(const serverUnitHost& host, std::string_view service) {
  return host.unit_dir + "/" + std::string(service);
}

base::Status writeUnit(const serverUnitHost& host, std::string_view service,
                       std::string_view exec_line, std::string (*text)(std::string_view)) {
  // The check comes before the text is built, so a refused line leaves an existing unit file as it
  // was. The text parameter picks the server or the sync store layout.
  if (auto valid = validateExecLine(exec_line); !valid) return valid;
  return writeUnitFile(host, unitPath(host, service), text(exec_line));
}

// A unit whose file is not there was never installed, or is already removed: there is
// nothing to stop, and systemctl's "does not exist" would only alarm whoever reads it.
base::Status uninstall(const serverUnitHost& host, std::string_view service) {
  const std::string path = unitPath(host, service);
  struct stat st{};
  // lstat also finds a dangling link, which still has to be removed. Just ENOENT ends here; with
  // any other error the removal is attempted.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();
  (void)runSystemctl(host, {"disable", "--now", std::string(service)});
  (void)::unlink(path.c_str());
  // The reload follows the unlink so that systemd drops the definition it had loaded. The two
  // steps before it are best effort, and this status is the one returned.
  return runSystemctl(host, {"daemon-reload"});
}

const serverUnitHost& systemHost() {
  // Built on first use with its default members and shared by the public functions below.
  static const serverUnitHost host;
  return host;
}

}  // namespace

// Doubles "%" but does not check for control characters; writeUnit does that before calling it.
std::string ServerUnitText(std::string_view exec_line) {
  return std::string(kServerUnitHead) + execStartLine(exec_line) + std::string(kServerUnitTail);
}

std::string SyncStoreUnitText(std::string_view exec_line) {
  return std::string(kSyncStoreUnitHead) + execStartLine(exec_line) + std::string(kSyncStoreUnitTail);
}

base::Status ValidateShareName(std::string_view name) {
  // The name becomes part of a file name and a systemctl argument. Leaving out "/" keeps it inside
  // the unit folder, and leaving out "%" and "@" avoids characters with a meaning in unit names.
  // "eu-1.a" passes; ".a" and "a/b" do not. The empty check is needed because all_of is true for
  // an empty range.
  const bool clean = !name.empty() && !name.starts_with('.') &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  if (clean) return base::Ok();
  return base::Fail(base::Errorf("invalid share name {}", base::Quote(base::CutForMessage(name))));
}

std::string ShareServiceName(std::string_view share) {
  // "eu-1" gives "trelm-share-eu-1.service". The name is taken as it is, so callers validate it
  // first.
  return "trelm-share-" + std::string(share) + ".service";
}

base::Status writeUnitFile(const serverUnitHost& host, const std::string& path, std::string_view text) {
  // Mode 0644 leaves the unit readable to everyone, command line included.
  if (auto written = base::WriteFileAtomic(path, text, {.mode = 0644}); !written) {
    return base::Fail(base::Errorf("写 {}(需 root): {}", path, written.error()));
  }
  // systemd keeps using the definition it has loaded until a reload. If the reload fails, the new
  // file is already in place although an error is returned.
  return runSystemctl(host, {"daemon-reload"});
}

base::Status runSystemctl(const serverUnitHost& host, const std::vector<std::string>& args) {
  base::ProcessSpec spec{.path = host.systemctl, .args = args};
  // systemctl's own messages go straight to the caller's output, so the error below adds just the
  // command and how it ended.
  spec.stdout_to = base::Output::Inherit();
  spec.stderr_to = base::Output::Inherit();
  auto ran = base::RunProcess(base::Context::Background(), std::move(spec));
  // Two failures meet here: the process could not be run, or it ran and ended badly. The explicit
  // Status gives both branches one type.
  base::Status ended = ran ? ran->Exit() : base::Status(base::Fail(ran.error()));
  if (!ended) {
    return base::Fail(base::Errorf("systemctl {}: {}", base::JoinStrings(args, " "), ended.error()));
  }
  return base::Ok();
}

base::Status writeServerUnitAt(const serverUnitHost& host, std::string_view exec_line) {
  return writeUnit(host, kServerServiceName, exec_line, ServerUnitText);
}

base::Status writeShareUnitAt(const serverUnitHost& host, std::string_view share,
                              std::string_view exec_line) {
  // Checked before the name is put into a path. The unit has the same layout as the server's and
  // differs in its file name and command.
  if (auto valid = ValidateShareName(share); !valid) return valid;
  return writeUnit(host, ShareServiceName(share), exec_line, ServerUnitText);
}

base::Status writeSyncStoreUnitAt(const serverUnitHost& host, std::string_view exec_line) {
  return writeUnit(host, kSyncStoreServiceName, exec_line, SyncStoreUnitText);
}

bool serverUnitInstalledAt(const serverUnitHost& host) {
  struct stat st{};
  // stat follows links, unlike the check in uninstall, so a dangling link counts as not installed.
  // Any other stat failure gives false too.
  return ::stat(unitPath(host, kServerServiceName).c_str(), &st) == 0;
}

base::Status enableServerAt(const serverUnitHost& host) {
  // "--now" starts the unit as well as enabling it for boot. A server that is already running is
  // not restarted by this.
  return runSystemctl(host, {"enable", "--now", std::string(kServerServiceName)});
}

base::Status disableServerAt(const serverUnitHost& host) {
  return runSystemctl(host, {"disable", "--now", std::string(kServerServiceName)});
}

base::Status restartServerAt(const serverUnitHost& host) {
  // Needed for a running server to take up a rewritten unit, since the reload after writing does
  // not restart it. A stopped server is started.
  return runSystemctl(host, {"restart", std::string(kServerServiceName)});
}

base::Status enableShareAt(const serverUnitHost& host, std::string_view share) {
  // Validated here again because enabling can be called without writing the unit first.
  if (auto valid = ValidateShareName(share); !valid) return valid;
  return runSystemctl(host, {"enable", "--now", ShareServiceName(share)});
}

base::Status enableSyncStoreAt(const serverUnitHost& host) {
  return runSystemctl(host, {"enable", "--now", std::string(kSyncStoreServiceName)});
}

base::Status uninstallServerAt(const serverUnitHost& host) { return uninstall(host, kServerServiceName); }
base::Status uninstallSyncStoreAt(const serverUnitHost& host) { return uninstall(host, kSyncStoreServiceName); }

base::Status uninstallShareAt(const serverUnitHost& host, std::string_view share) {
  // An invalid name is an error, whereas a valid name with no unit file succeeds without running
  // systemctl.
  if (auto valid = ValidateShareName(share); !valid) return valid;
  return uninstall(host, ShareServiceName(share));
}

// From here on each function passes the shared host to its "At" counterpart and adds no checks of
// its own.
base::Status WriteServerUnit(std::string_view exec_line) { return writeServerUnitAt(systemHost(), exec_line); }
base::Status WriteShareUnit(std::string_view share, std::string_view exec_line) {
  return writeShareUnitAt(systemHost(), share, exec_line);
}
base::Status WriteSyncStoreUnit(std::string_view exec_line) {
  return writeSyncStoreUnitAt(systemHost(), exec_line);
}
bool ServerUnitInstalled() { return serverUnitInstalledAt(systemHost()); }
base::Status EnableServer() { return enableServerAt(systemHost()); }
base::Status DisableServer() { return disableServerAt(systemHost()); }
base::Status RestartServer() { return restartServerAt(systemHost()); }
base::Status EnableShare(std::string_view share) { return enableShareAt(systemHost(), share); }
base::Status EnableSyncStore() { return enableSyncStoreAt(systemHost()); }
base::Status UninstallServer() { return uninstallServerAt(systemHost()); }
base::Status UninstallSyncStore() { return uninstallSyncStoreAt(systemHost()); }
base::Status UninstallShare(std::string_view share) { return uninstallShareAt(systemHost(), share); }

}  // namespace trelm::install
