/*
 * Writes the Guardian's launchd property list, prepares its log files, and runs the launchctl
 * commands that start or unload the job. Installing goes from path checks through an atomic
 * replace to the owner change, and then on to the logs. Enabling needs the property list on disk,
 * then picks its commands from two answers: whether launchd has the job and whether the Guardian's
 * socket accepts a connection. The logic sits in functions that take their launchctl control,
 * probe, wait or owner change as arguments, and thin wrappers pass in the real ones. When a
 * command fails, launchd is asked again before the failure is reported.
 */
#include "install/guardian_unit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/utf8.h"
#include "install/leftovers.h"
#include "runtimedir/runtimedir.h"

namespace trelm::install {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGuardianOutLog = "/var/log/trelm-guard.log";
constexpr std::string_view kGuardianErrLog = "/var/log/trelm-guard.err.log";
constexpr std::string_view kCoreLog = "/var/log/trelm.log";
constexpr std::string_view kCoreOutlivesGuardian = "TRELM_CORE_OUTLIVES_GUARDIAN";
// The waits add up to 20 * 150 ms = 3000 ms, the 3 s the header gives for BootoutGuardian, so a
// change to either number changes that limit.
constexpr int kBootoutPolls = 20;
constexpr auto kBootoutPollGap = 150ms;
constexpr auto kReadyDialLimit = 200ms;

// Every stat failure reads as "not there", so a path that cannot be looked up because of its
// folder's permissions counts as missing too.
bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Leaves out the control characters other than tab, line feed and carriage return, the surrogates
// 0xD800 to 0xDFFF, and 0xFFFE and 0xFFFF. A rune can decode without error and still fail here:
// 0x01 is in none of the ranges.
bool validInXML(char32_t rune) {
  return rune == 0x09 || rune == 0x0A || rune == 0x0D || (rune >= 0x20 && rune <= 0xD7FF) ||
         (rune >= 0xE000 && rune <= 0xFFFD) || (rune >= 0x10000 && rune <= 0x10FFFF);
}

base::Status chownPath(const std::string& path, int uid, int gid) {
  if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return base::Fail(base::PathError("chown", path, errno));
  }
  return base::Ok();
}

base::Status restrictToRoot(const std::string& path) {
  // The mode given to open in createLog counts only for a file it creates. A log that already
  // existed with 0644 gets its 0600 here.
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return chownPath(path, 0, 0);
}

base::Status createLog(const std::string& path) {
  // Without O_TRUNC or O_EXCL an existing log opens with its text intact, and a missing one is
  // created empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

// A failed query counts as not loaded, so it cannot turn a failed launchctl command into a
// success.
bool labelLoaded(guardianLaunchdControl& control) {
  auto loaded = control.Loaded(base::Context::Background(), kGuardianLabel);
  return loaded && *loaded;
}

// Runs the commands in order up to the first failure. If launchd has the job loaded by then, the
// goal is reached and the result is success. Otherwise only a message that launchdLabelAbsent
// recognises leads to a second try, and there is no third. An empty plan, as for a loaded Guardian
// that answers, succeeds without running anything.
base::Status runGuardianEnablePlan(guardianLaunchdControl& control,
                                   const std::vector<std::vector<std::string>>& plan) {
  const base::Context ctx = base::Context::Background();
  for (const auto& command : plan) {
    auto ran = control.Run(ctx, command);
    if (ran) continue;
    if (labelLoaded(control)) return base::Ok();
    const std::string failed = base::JoinStrings(command, " ");
    if (!launchdLabelAbsent(ran.error().message())) {
      return base::Fail(base::Errorf("launch Guardian with launchctl {}: {}", failed, ran.error()));
    }
    // The retry starts over with the full plan for an unloaded job, whatever the first plan was. A
    // lone kickstart that fails because the job has gone since the query could not succeed by
    // itself: the job must be bootstrapped first.
    for (const auto& retry : guardianEnableCommands(false, false)) {
      auto again = control.Run(ctx, retry);
      if (again) continue;
      if (labelLoaded(control)) return base::Ok();
      return base::Fail(
          base::Errorf("launch Guardian with launchctl {} (after {} reported no such service): {}",
                       base::JoinStrings(retry, " "), failed, again.error()));
    }
    // The retry has already gone through to kickstart, so the remaining commands of the first plan
    // must not run as well.
    return base::Ok();
  }
  return base::Ok();
}

}  // namespace

std::vector<std::string> GuardianLogPaths() {
  return {std::string(kGuardianOutLog), std::string(kGuardianErrLog), std::string(kCoreLog)};
}

std::string writeXMLEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = base::DecodeRune(text);
    // A byte that does not decode is taken as one byte wide, so decoding goes on right behind it
    // and two bad bytes give two U+FFFD.
    const std::size_t width = decoded ? decoded->width : 1;
    const std::string_view raw = text.substr(0, width);
    text.remove_prefix(width);
    if (!decoded || !validInXML(decoded->rune)) {
      out += "\uFFFD";
      continue;
    }
    switch (decoded->rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += raw;
    }
  }
  return out;
}

std::string GuardianPlistText(std::string_view executable, std::string_view config_path) {
  const auto str = [](std::string_view indent, std::string_view value) {
    return std::string(indent) + "<string>" + writeXMLEscaped(value) + "</string>\n";
  };
  std::string text(kPlistPrologue);
  text += "  <key>Label</key>\n";
  text += str("  ", kGuardianLabel);
  text += "  <key>ProgramArguments</key>\n  <array>\n";
  // Each argument is a string element of its own, so a path with blanks reaches the Guardian as
  // one argument without quoting. Both paths pass through the escaping, which also keeps a line
  // feed in a path from breaking the line.
  for (const std::string_view arg : {executable, std::string_view("guardian"),
                                     std::string_view("--config"), config_path,
                                     std::string_view("--listen-dns"), kGuardianListenDNS}) {
    text += str("    ", arg);
  }
  // AbandonProcessGroup keeps launchd from killing what is left of the job's process group when
  // the Guardian exits, so processes it started there can outlive it.
  text +=
      "  </array>\n"
      "  <key>UserName</key>\n  <string>root</string>\n"
      "  <key>GroupName</key>\n  <string>wheel</string>\n"
      "  <key>RunAtLoad</key>\n  <true/>\n"
      "  <key>KeepAlive</key>\n  <true/>\n"
      "  <key>AbandonProcessGroup</key>\n  <true/>\n"
      "  <key>EnvironmentVariables</key>\n  <dict>\n";
  text += "    <key>" + writeXMLEscaped(kCoreOutlivesGuardian) + "</key>\n";
  text += "    <string>1</string>\n  </dict>\n  <key>StandardOutPath</key>\n";
  text += str("  ", kGuardianOutLog);
  text += "  <key>StandardErrorPath</key>\n";
  text += str("  ", kGuardianErrLog);
  text += "</dict>\n</plist>\n";
  return text;
}

base::Status writeGuardianUnitAt(const std::string& path, std::string_view executable,
                                 std::string_view config_path, const changeOwnerFunc& chown) {
  // Both paths are checked before the disk is touched, so a refused call leaves the present unit
  // as it was. An empty path is refused too, since it does not start with a slash.
  if (!executable.starts_with('/')) {
    return base::Fail(base::Errorf("Guardian executable path must be absolute: {}",
                                   base::Quote(executable)));
  }
  if (!config_path.starts_with('/')) {
    return base::Fail(
        base::Errorf("Guardian config path must be absolute: {}", base::Quote(config_path)));
  }
  // Written beside and renamed into place, so launchd never loads a half-written unit; the
  // new file gets its mode exactly, whatever mode the replaced one had. The side file carries
  // this process's ID, so one a killed run left is removed by the next.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // For guard.plist this is ".guard.plist-". The sweep and the write must use the same prefix, or
  // the sweep would miss what a killed run left.
  const std::string side_prefix = "." + std::filesystem::path(path).filename().string() + "-";
  SweepLeftovers(folder, side_prefix);
  if (auto written = base::WriteFileAtomic(path, GuardianPlistText(executable, config_path),
                                           {.mode = 0644, .temp_prefix = LeftoverPrefix(side_prefix)});
      !written) {
    return base::Fail(base::Errorf("写 {}(需 root): {}", path, written.error()));
  }
  if (!chown) return base::Fail(base::Error("Guardian plist ownership function required"));
  // The new file is already in place at this point: a failed owner change is reported, but the old
  // unit does not come back.
  if (auto owned = chown(path, 0, 0); !owned) {
    return base::Fail(base::Errorf("set Guardian plist owner root:wheel: {}", owned.error()));
  }
  return base::Ok();
}

base::Status secureGuardianLogsAt(const std::vector<std::string>& paths,
                                  const restrictFunc& restrict) {
  if (!restrict) return base::Fail(base::Error("Guardian log restriction function required"));
  for (const auto& path : paths) {
    // The file has to exist before its mode and owner can be set, so creation comes first. The
    // first failure ends the loop and leaves the later logs untouched.
    if (auto created = createLog(path); !created) {
      return base::Fail(base::Errorf("create Guardian log {}: {}", path, created.error()));
    }
    if (auto restricted = restrict(path); !restricted) {
      return base::Fail(base::Errorf("restrict Guardian log {}: {}", path, restricted.error()));
    }
  }
  return base::Ok();
}

base::Status WriteGuardianUnit(std::string_view executable, std::string_view config_path) {
  if (auto written = writeGuardianUnitAt(std::string(kGuardianPlistPath), executable, config_path,
                                         chownPath);
      !written) {
    return written;
  }
  // Reached only once the unit is written. An error from here therefore leaves the new property
  // list installed.
  return SecureGuardianLogs();
}

base::Status SecureGuardianLogs() { return secureGuardianLogsAt(GuardianLogPaths(), restrictToRoot); }

bool GuardianInstalled() { return pathExists(std::string(kGuardianPlistPath)); }

base::Result<bool> GuardianLoaded(const base::Context& ctx) {
  execGuardianLaunchdControl control;
  return control.Loaded(ctx, kGuardianLabel);
}

bool GuardianActive() {
  auto loaded = GuardianLoaded(base::Context::Background());
  return loaded && *loaded;
}

std::string GuardianExecutable() {
  if (runtimedir::Installed(kRuntimeRoot)) return runtimedir::ExecutablePath(kRuntimeRoot);
  return std::string(kLegacyExecutable);
}

bool guardianSocketReachable() {
  const std::string path(kGuardianReadySocket);
  sockaddr_un addr{};
  // The path needs room for its closing zero byte, so one exactly as long as sun_path is refused
  // as well. The zero byte itself comes from the zeroed addr, as memcpy copies only the
  // characters.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A unix-socket connect blocks only while the listener's backlog is full; the send time-out
  // bounds that wait.
  timeval limit{.tv_sec = 0, .tv_usec = std::chrono::microseconds(kReadyDialLimit).count()};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A missing socket file, a refused connection and a time-out all give false. The time-out has to
  // be set before this call to limit it.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A loaded job that does not answer is only restarted: kickstart -k kills a running instance and
// starts it anew. A job that is not loaded gets all three commands even if the socket answers.
// There enable comes first because launchd refuses to bootstrap a disabled service.
std::vector<std::vector<std::string>> guardianEnableCommands(bool loaded, bool ready) {
  const std::string target(kGuardianServiceTarget);
  if (loaded && ready) return {};
  if (loaded) return {{"kickstart", "-k", target}};
  return {{"enable", target},
          {"bootstrap", "system", std::string(kGuardianPlistPath)},
          {"kickstart", "-k", target}};
}

base::Status enableGuardianWithControl(const base::Context& ctx, guardianLaunchdControl& control,
                                       const std::string& plist_path, const readinessProbe& ready) {
  if (!pathExists(plist_path)) {
    return base::Fail(base::Errorf("Guardian launchd service is not installed at {}", plist_path));
  }
  auto loaded = control.Loaded(ctx, kGuardianLabel);
  if (!loaded) {
    return base::Fail(base::Errorf("inspect Guardian launchd service: {}", loaded.error()));
  }
  // An empty probe counts as no answer, so a loaded job is then restarted rather than left alone.
  const bool answers = ready ? ready() : false;
  return runGuardianEnablePlan(control, guardianEnableCommands(*loaded, answers));
}

base::Status EnableGuardianWithProbe(const readinessProbe& ready) {
  execGuardianLaunchdControl control;
  return enableGuardianWithControl(base::Context::Background(), control,
                                   std::string(kGuardianPlistPath), ready);
}

base::Status EnableGuardian() { return EnableGuardianWithProbe(guardianSocketReachable); }

// A job that is not loaded needs no command and counts as success. Once launchctl accepts the
// bootout the result is success, even if the job is still loaded when the polling ends.
base::Status bootoutGuardianWithControlAndWait(const base::Context& ctx,
                                               guardianLaunchdControl& control,
                                               const waitFunc& wait) {
  auto loaded = control.Loaded(ctx, kGuardianLabel);
  if (!loaded) {
    return base::Fail(base::Errorf("inspect Guardian launchd service: {}", loaded.error()));
  }
  if (!*loaded) return base::Ok();
  auto booted = control.Run(ctx, {"bootout", std::string(kGuardianServiceTarget)});
  if (booted) {
    // Each round asks first and waits after, so a job that is already gone costs no wait. The loop
    // also ends when the query fails or ctx is done.
    for (int poll = 0; poll < kBootoutPolls && !ctx.Done(); ++poll) {
      auto still = control.Loaded(ctx, kGuardianLabel);
      if (!still || !*still) break;
      wait(ctx);
    }
    return base::Ok();
  }
  // The job may have gone between the first query and the command, which makes bootout fail with
  // nothing left to unload. Only a clear "not loaded" forgives the failure; if this query fails
  // too, the bootout's error is returned.
  auto after = control.Loaded(ctx, kGuardianLabel);
  if (after && !*after) return base::Ok();
  return base::Fail(base::Errorf("bootout Guardian launchd service: {}", booted.error()));
}

base::Status BootoutGuardian(const base::Context& ctx) {
  execGuardianLaunchdControl control;
  // The result of Wait can be dropped because the polling loop checks ctx itself before the next
  // round.
  return bootoutGuardianWithControlAndWait(ctx, control, [](const base::Context& c) {
    (void)c.Wait(kBootoutPollGap);
  });
}

}  // namespace trelm::install
