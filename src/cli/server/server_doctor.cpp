/*
 * Examines an installed trelm server and gives its findings either as printed lines or as a report
 * for JSON. Both forms read the server config first, then look at the systemd unit and the shares,
 * and an unreadable config costs just the checks that depend on it. The protocol in the config
 * chooses between the checks for the core and those for brook. Service states, listening ports and
 * the SNI test go through serverDoctorDeps, so they can be replaced. The two forms run separate
 * code for most checks, so a new one usually has to be added twice.
 */
#include "cli/server/server_doctor.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/system_error.h"
#include "cli/checks/doctor_lines.h"
#include "cli/shared/json_output.h"
#include "doctor/component_checks.h"
#include "install/server_units.h"
#include "install/service_logs.h"
#include "serverhost/harden.h"
#include "serverhost/links.h"
#include "serverhost/listening.h"
#include "serverhost/safe_rewrite.h"
#include "serverhost/server_config.h"
#include "srvgen/reality_sni.h"

namespace trelm::cli {
namespace {

namespace sh = serverhost;

constexpr mode_t kWantedMode = 0600;
constexpr std::string_view kServerUnitFile = "/etc/systemd/system/trelm-server.service";
constexpr std::string_view kInstallHint = "sudo trelm server install --host <host>";
constexpr std::string_view kStartHint = "sudo trelm server start";

// The protocol the checks follow: reality and hysteria2 are the core's, everything else is
// checked as brook. An unknown type is shown as written.
std::string protocolOf(const sh::serverConfig& cfg) {
  auto protocol = sh::normalizeServerProtocol(cfg.Type);
  return protocol ? *protocol : cfg.Type;
}

// Compares exact names, so it expects the result of protocolOf and not the type as written in the
// config.
bool servedByCore(std::string_view protocol) { return protocol == "reality" || protocol == "hysteria2"; }

// The whole text has to be a number: 443 gives 443, while an empty string, 443x or a value too
// large for int gives 0, which listening treats as no port.
int portNumber(std::string_view port) {
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() ? value : 0;
}

bool listening(const serverDoctorDeps& deps, std::string_view port) {
  const int number = portNumber(port);
  return number > 0 && deps.is_listening(number);
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0100600 becomes
// 0600, while 01600 still differs from the wanted mode. stat follows a symbolic link, so the bits
// are those of its target.
base::Result<mode_t> permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return st.st_mode & 07777;
}

// False means either a wrong mode or a file that could not be examined; checkFileMode tells the
// two apart.
bool modeCheck(const std::string& path, mode_t wanted) {
  auto bits = permissionBits(path);
  return bits && *bits == wanted;
}

void checkFileMode(std::ostream& out, const std::string& path, mode_t wanted) {
  auto bits = permissionBits(path);
  if (!bits) {
    doctorLine(out, "warn", "config permissions", bits.error().message());
  } else if (*bits == wanted) {
    doctorLine(out, "ok", "config permissions", fmt::format("{:#o}", *bits));
  } else {
    doctorLine(out, "warn", "config permissions", fmt::format("{:#o}, want {:#o}", *bits, wanted));
  }
}

struct serviceFinding {
  std::string status;
  std::string state;
};

// status has to be initialised before state, since the second initialiser moves the string away.
// Designated initialisers run in the order written.
serviceFinding serviceStatus(const serverDoctorDeps& deps, std::string_view action, std::string_view unit) {
  std::string state = deps.service_state(action, unit);
  return {.status = std::string(doctor::ServiceStatusFromState(state)), .state = std::move(state)};
}

// Looks just for the file, so the result is also true for a unit that is stopped or disabled.
bool unitInstalled(const serverDoctorDeps& deps) {
  struct stat st {};
  return ::stat(deps.unit_file.c_str(), &st) == 0;
}

doctor::Check readyCheck(std::string name, std::string_view status, std::string detail, std::string hint = {}) {
  return {.Name = std::move(name), .Status = std::string(status), .Detail = std::move(detail),
          .Hint = std::move(hint), .DetailPhrase = std::nullopt, .HintPhrase = std::nullopt};
}

// One share as (status, detail), named without the prefix each view gives it.
struct shareFinding {
  std::string status;
  std::string detail;
  std::string hint;
};

// A reality share is a user of the main server, so it is ok without a probe of its own. Another
// share needs both an active unit and a listening port: an active unit with port 8443 closed gives
// warn and "active, tcp/8443 not-listening". A listen address without a port fails before the
// service is asked.
shareFinding judgeShare(const sh::shareInfo& share, const serverDoctorDeps& deps, std::string_view reality_detail) {
  if (share.Config.Type == "reality") return {.status = "ok", .detail = std::string(reality_detail), .hint = {}};
  const std::string port = sh::listenPort(share.Config.Listen);
  if (port.empty()) return {.status = "fail", .detail = "bad listen " + share.Config.Listen, .hint = {}};
  const std::string state = deps.service_state("is-active", install::ShareServiceName(share.Name));
  const bool up = listening(deps, port);
  return {.status = state == "active" && up ? "ok" : "warn",
          .detail = fmt::format("{}, tcp/{} {}", state, port, up ? "listening" : "not-listening"),
          .hint = sh::serverFirewallHint(share.Config.Listen)};
}

// A missing core config fails its own line and skips the mode and hardening checks, which need the
// file, but the port, SNI and firewall checks still run.
void printCoreLines(std::ostream& out, const sh::serverConfig& cfg, std::string_view protocol,
                    const serverDoctorDeps& deps) {
  if (auto bits = permissionBits(deps.singbox_path); !bits) {
    doctorLine(out, "fail", "singbox config", bits.error().message());
  } else {
    doctorLine(out, "ok", "singbox config", deps.singbox_path);
    checkFileMode(out, deps.singbox_path, kWantedMode);
    const doctor::Check hardened = sh::serverHardenCheck(deps.singbox_path);
    if (!hardened.Status.empty()) doctorLine(out, hardened.Status, "hardened", hardened.Detail);
    if (!hardened.Hint.empty()) doctorLine(out, "hint", "harden", hardened.Hint);
  }
  // The port is reported as tcp, and hysteria2 runs over UDP, so this part is for reality alone.
  if (protocol == "reality") {
    const std::string port = std::to_string(sh::shownPort(cfg));
    if (listening(deps, port)) {
      doctorLine(out, "ok", "port listening", "tcp/" + port);
    } else {
      doctorLine(out, "warn", "port listening",
                 "tcp/" + port + " not listening (did the server not start? trelm server start)");
    }
    for (const std::string& advice : deps.check_sni(cfg.SNI)) doctorLine(out, "warn", "reality sni", advice);
  }
  if (const std::string hint = sh::serverFirewallHintFor(cfg); !hint.empty()) doctorLine(out, "hint", "firewall", hint);
}

void printBrookLines(std::ostream& out, const sh::serverConfig& cfg, const serverDoctorDeps& deps) {
  const std::string port = sh::listenPort(cfg.Listen);
  // Without a port the later checks have nothing to work on.
  if (port.empty()) {
    doctorLine(out, "fail", "listen", cfg.Listen);
    return;
  }
  doctorLine(out, "ok", "listen", cfg.Listen);
  if (listening(deps, port)) {
    doctorLine(out, "ok", "port listening", "tcp/" + port);
  } else {
    doctorLine(out, "warn", "port listening", "tcp/" + port + " not detected");
  }
  if (const std::string hint = sh::serverFirewallHint(cfg.Listen); !hint.empty()) doctorLine(out, "hint", "firewall", hint);
}

void printConfigLines(std::ostream& out, const std::string& config_path, const sh::serverConfig& cfg,
                      const serverDoctorDeps& deps) {
  doctorLine(out, "ok", "config parse", "yes");
  checkFileMode(out, config_path, kWantedMode);
  const std::string protocol = protocolOf(cfg);
  doctorLine(out, "ok", "protocol", protocol);
  if (servedByCore(protocol)) {
    printCoreLines(out, cfg, protocol, deps);
  } else {
    printBrookLines(out, cfg, deps);
  }
}

void printServiceLines(std::ostream& out, const serverDoctorDeps& deps) {
  const std::string unit(sh::kServerUnit);
  doctorLine(out, doctor::BoolStatus(unitInstalled(deps)), "service installed", unit);
  const serviceFinding active = serviceStatus(deps, "is-active", unit);
  doctorLine(out, active.status, "service active", active.state);
  const serviceFinding enabled = serviceStatus(deps, "is-enabled", unit);
  doctorLine(out, enabled.status, "service enabled", enabled.state);
}

// A share directory that cannot be read is a warning, but having no shares is plain information.
// The hint from judgeShare is not printed here; shareChecks keeps it.
void doctorShares(std::ostream& out, const std::string& shares_dir, const serverDoctorDeps& deps) {
  auto shares = sh::readShares(shares_dir);
  if (!shares) {
    doctorLine(out, "warn", "shares", shares.error().message());
    return;
  }
  if (shares->empty()) {
    doctorLine(out, "info", "shares", "none");
    return;
  }
  for (const sh::shareInfo& share : *shares) {
    const shareFinding found = judgeShare(share, deps, "reality (one user inside the main server)");
    doctorLine(out, found.status, "share " + share.Name, found.detail);
  }
}

// The report's counterpart of printConfigLines, with less for the core: it adds no port, SNI or
// firewall check there. Hints are handed to AddCheck whatever the status is.
void addConfigChecks(doctor::Report& report, const std::string& config_path, const sh::serverConfig& cfg,
                     const serverDoctorDeps& deps) {
  report.AddCheck("config_parse", doctor::kOK, "yes", "");
  const bool private_mode = modeCheck(config_path, kWantedMode);
  report.AddCheck("config_permissions", private_mode ? doctor::kOK : doctor::kWarn,
                  private_mode ? "0600" : "not 0600", "chmod 600 " + config_path);
  const std::string protocol = protocolOf(cfg);
  report.AddCheck("protocol", doctor::kOK, protocol, "");
  if (servedByCore(protocol)) {
    auto bits = permissionBits(deps.singbox_path);
    report.AddCheck("singbox_config", bits ? doctor::kOK : doctor::kFail,
                    bits ? deps.singbox_path : bits.error().message(),
                    "sudo trelm server install --protocol " + protocol + " --host <host>");
    // Hardening is judged from this file, so that check is left out when the file cannot be
    // examined.
    if (!bits) return;
    // An empty status means there is nothing to report about hardening.
    if (doctor::Check hardened = sh::serverHardenCheck(deps.singbox_path); !hardened.Status.empty()) {
      report.AddReport(std::move(hardened));
    }
    return;
  }
  const std::string port = sh::listenPort(cfg.Listen);
  report.AddCheck("listen", port.empty() ? doctor::kFail : doctor::kOK, cfg.Listen, "");
  if (port.empty()) return;
  const bool up = listening(deps, port);
  report.AddCheck("port_listening", up ? doctor::kOK : doctor::kWarn,
                  "tcp/" + port + (up ? "" : " not detected"), sh::serverFirewallHint(cfg.Listen));
}

void addServiceChecks(doctor::Report& report, const serverDoctorDeps& deps) {
  const std::string unit(sh::kServerUnit);
  report.AddCheck("service_installed", doctor::BoolStatus(unitInstalled(deps)), unit, kInstallHint);
  const serviceFinding active = serviceStatus(deps, "is-active", unit);
  report.AddCheck("service_active", active.status, active.state, kStartHint);
  const serviceFinding enabled = serviceStatus(deps, "is-enabled", unit);
  report.AddCheck("service_enabled", enabled.status, enabled.state, kStartHint);
}

}  // namespace

// Ties the checks to the real system. The callbacks capture nothing, so the result can be copied
// and kept without regard to the lifetime of other objects.
serverDoctorDeps liveServerDoctorDeps(std::string version) {
  return {.version = std::move(version),
          .singbox_path = std::string(sh::kServerSingboxPath),
          .unit_file = std::string(kServerUnitFile),
          .service_state = [](std::string_view action, std::string_view unit) { return install::ServiceState(action, unit); },
          .is_listening = [](int port) { return sh::isListening(port); },
          .check_sni = [](std::string_view sni) { return srvgen::CheckRealitySNI(sni); }};
}

// The result has at least one check: an unreadable directory and an empty one each give a single
// entry named shares, and otherwise there is one per share, such as share.tokyo.
std::vector<doctor::Check> shareChecks(const std::string& shares_dir, const serverDoctorDeps& deps) {
  auto shares = sh::readShares(shares_dir);
  if (!shares) return {readyCheck("shares", doctor::kWarn, shares.error().message())};
  if (shares->empty()) return {readyCheck("shares", doctor::kInfo, "none")};
  std::vector<doctor::Check> checks;
  for (const sh::shareInfo& share : *shares) {
    shareFinding found = judgeShare(share, deps, "reality user in main server");
    checks.push_back(readyCheck("share." + share.Name, found.status, std::move(found.detail), std::move(found.hint)));
  }
  return checks;
}

// Adds the config checks, then the service, then the shares. The flags set at the start are fixed
// statements about the command, while OK is a placeholder until the end.
doctor::Report collectServerDoctor(const std::string& config_path, const std::string& shares_dir,
                                   const serverDoctorDeps& deps) {
  doctor::Report report{.OK = false, .NotChecked = 0, .Kind = "server", .Version = deps.version,
                        .SecretsRedacted = true, .ChangesSystem = false, .ChangesNetwork = false,
                        .RequiresRoot = true, .Checks = {}};
  if (auto cfg = sh::readServerConfig(config_path); cfg) {
    addConfigChecks(report, config_path, *cfg, deps);
  } else {
    report.AddCheck("config_parse", doctor::kFail, cfg.error().message(), "sudo trelm server install --host <host>");
  }
  addServiceChecks(report, deps);
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (doctor::Check& check : shareChecks(shares_dir, deps)) report.AddReport(std::move(check));
  // Has to stay after the last check is added, or a later failure would not be counted.
  report.OK = !report.HasFail();
  return report;
}

// Prints while it checks, so the lines follow the order of the calls. An unreadable config gets an
// install hint, and the service and share lines still come after it.
void printServerDoctor(std::ostream& out, const std::string& config_path, const std::string& shares_dir,
                       const serverDoctorDeps& deps) {
  out << "trelm server doctor\n";
  doctorLine(out, "ok", "version", deps.version);
  doctorLine(out, "info", "config", config_path);
  if (auto cfg = sh::readServerConfig(config_path); cfg) {
    printConfigLines(out, config_path, *cfg, deps);
  } else {
    doctorLine(out, "fail", "config parse", cfg.error().message());
    doctorLine(out, "hint", "install", "sudo trelm server install --host <VPS_IP_or_domain>");
  }
  printServiceLines(out, deps);
  doctorShares(out, shares_dir, deps);
}

// The findings do not affect the returned status: the text form returns Ok even after fail lines,
// and the JSON form returns the result of the writing, so a script has to look at the report
// itself.
base::Status serverDoctorAction(Invocation& inv) {
  const serverDoctorDeps deps = liveServerDoctorDeps(inv.app().version);
  const std::string config_path = inv.String("config");
  const std::string shares_dir = inv.String("dir");
  if (inv.Bool("json")) return writeJSON(inv.out(), doctor::ToJson(collectServerDoctor(config_path, shares_dir, deps)));
  printServerDoctor(inv.out(), config_path, shares_dir, deps);
  return base::Ok();
}

}  // namespace trelm::cli
