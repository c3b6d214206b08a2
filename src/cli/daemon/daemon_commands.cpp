// The long-running commands: `guardian` (the root daemon), `run` (the Core) and `debug-tun`.
#include "cli/daemon/daemon_commands.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "base/heap_thresholds.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "cli/daemon/run_checks.h"
#include "cli/release/auto_update_run.h"
#include "cli/release/release_check.h"
#include "cli/shared/flag_builders.h"
#include "cli/shared/output.h"
#include "cli/shared/signal_context.h"
#include "cli/shared/version.h"
#include "corestartfailure/corestartfailure.h"
#include "guardian/daemon/log_file.h"
#include "guardian/daemon/manager_wiring.h"
#include "guardian/daemon/platform.h"
#include "guardian/store/store.h"
#include "platform/os.h"
#include "supervisor/run/run.h"

namespace trelm::cli {
namespace {

// End-to-end tests shorten the window of armed changes; anything unreadable keeps 240 s.
base::Duration confirmWindowFromEnvironment() {
  // Zero stands for "no override" and goes into Options.ConfirmWindow as it is. An unset variable,
  // an unreadable one and a plain "0s" therefore all end the same way, while "5s" gives five
  // seconds.
  const char* value = std::getenv("TRELM_CONFIRM_WINDOW");
  if (value == nullptr) return base::Duration(0);
  auto window = base::ParseDuration(value);
  return window ? *window : base::Duration(0);
}

// End-to-end tests shorten how long the tunnel may take to become healthy, at start and when a
// path recovery brings the transports back; a --health-timeout on the command line wins, and
// anything unreadable keeps the flag's value.
base::Duration healthTimeout(const Invocation& inv) {
  // IsSet is asked because the value alone can't tell a typed 20s from the default. With
  // TRELM_HEALTH_TIMEOUT=3s and no flag the result is 3s; with `--health-timeout 10s` as well it
  // is 10s; with "0s" or "abc" in the variable it stays at the flag's 20s.
  const base::Duration flag = inv.Duration("health-timeout");
  const char* value = std::getenv("TRELM_HEALTH_TIMEOUT");
  if (inv.IsSet("health-timeout") || value == nullptr) return flag;
  auto shorter = base::ParseDuration(value);
  return shorter && *shorter > base::Duration(0) ? *shorter : flag;
}

// The lines of a text joined into one: after a line ending in ':' with a space, else "; ".
std::string oneLine(std::string_view text) {
  // "bad file:\n  a\n\n  b" becomes "bad file: a; b": the first piece ends in ':' so a space
  // follows, the blank line is dropped, and "a" is followed by "; ".
  std::string out;
  for (std::string_view line : base::Split(text, "\n")) {
    // Trimmed before the tests, so a line of spaces counts as empty and a ':' followed by blanks
    // still ends its piece.
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!out.empty()) out += out.back() == ':' ? " " : "; ";
    out += line;
  }
  return out;
}

// A configuration that cannot be used is named in one line, as the log shows one event a line.
base::Error configErrorLine(const std::string& path, base::Error err) {
  // Errors of another kind pass through with their text unchanged.
  if (!base::Is(err, supervisor::ErrConfig)) return err;
  base::Error line(fmt::format("the config {} cannot be used: {}", path, oneLine(err.message())));
  // The message is read above before the error is moved from. Keeping the original as the cause
  // leaves it for later callers that sort errors by kind, such as StartFailureCode in
  // recordStartFailure.
  line.WithCause(std::move(err));
  return line;
}

// Goes from the cheapest check to the costliest: the flags, then the configuration, then the
// folder the configuration names, and only then the supervisor. Each step returns its own error,
// so the supervisor is not entered with an input one of these checks refused.
base::Status runCore(Invocation& inv) {
  if (auto ready = checkRunPreflight({.euid = ::geteuid(),
                                      .mtu = inv.Uint("mtu"),
                                      .tun_addr = inv.String("tun-addr"),
                                      .probe = inv.String("probe"),
                                      .listen_dns = inv.String("listen-dns")});
      !ready) {
    return ready;
  }
  auto config = loadConfig(inv.String("config"));
  // The resolved path goes into the message because a fallback may pick another file than the
  // flag's text names.
  if (!config) return base::Fail(configErrorLine(resolveConfigPath(inv.String("config")),
                                                 std::move(config.error())));
  // Has to follow loadConfig, as the folder's name comes from the configuration.
  if (auto writable = checkDataDir(config->data_dir); !writable) return writable;
  // The cast of the MTU to 32 bits loses nothing, since the preflight has already held it to
  // 1280..65535. ConfigPath is resolved by the same call that named the file in the error above,
  // so both speak of one path.
  supervisor::Options options{
      .TunName = inv.String("tun"),
      .TunAddr = inv.String("tun-addr"),
      .MTU = static_cast<std::uint32_t>(inv.Uint("mtu")),
      .BrookBin = inv.String("brook"),
      .ChinaDomainPath = inv.String("china-domain"),
      .ChinaCIDRPath = inv.String("china-cidr"),
      .Probe = inv.String("probe"),
      .HealthTimeout = healthTimeout(inv),
      .Deadman = inv.Duration("test-timeout"),
      .Global = inv.Bool("global"),
      .DNSListen = inv.String("listen-dns"),
      .ConfigPath = resolveConfigPath(inv.String("config")),
      .NoHijack = inv.Bool("no-hijack"),
      .PFReset = inv.String("pf-reset"),
      .Version = std::string(kVersion),
      .ConfirmWindow = confirmWindowFromEnvironment(),
  };
  // Called without runUntilSignalled, unlike the other two commands here: a signal during the
  // start comes back as a StartInterrupted error, which runAction turns into an exit code.
  return supervisor::Run(inv.context(), *config, options);
}

// Best effort: the record tells the parent why the start failed, but a failed write is only logged
// and the start's own error stays the result.
void recordStartFailure(const std::string& path, const base::Error& err) {
  const std::string code = supervisor::StartFailureCode(err);
  // The clock is read once and the offset is taken for that same instant, so the two agree even
  // across a daylight saving change.
  const auto now = base::RealClock().Now();
  auto written = corestartfailure::Write(
      path, {.pid = ::getpid(), .at = {now, base::LocalOffset(now)}, .code = code});
  if (!written) {
    base::Log("core_start_failure_record_write_failed code={} err={}", code,
              written.error().message());
  }
}

// A start cut short by a signal ends with the shell's code for that signal, and says whether
// the machine is as it was.
base::Error interruptedStart(const supervisor::StartInterrupted& interrupted) {
  // SIGINT is 2 and gives exit code 130; SIGTERM is 15 and gives 143. The code is the same whether
  // or not the restore finished, only the text differs.
  return ExitCodeError(interrupted.restored
                           ? "interrupted, nothing changed"
                           : "interrupted: the restore did not finish, see the lines above",
                       128 + interrupted.signal);
}

// Wraps runCore with the failure record: the old record goes first, a new one is written for
// whatever error runCore returns, a refused flag included, and a start cut short by a signal gets
// its own exit code last.
base::Status runAction(Invocation& inv) {
  // The packet engine returns freed memory on its own schedule (a malloc_trim once flows end);
  // left to glibc, every acknowledged segment lwIP frees at a thread heap's top would hand pages
  // back at once, and the madvise and TLB flushes of that trimming cost a download more CPU
  // than the engine itself. Set before the Core starts any thread, for the whole run.
  base::KeepFreedHeapUntilTrimmed();
  const std::string record = inv.String("start-failure-file");
  // A record left by an earlier run would otherwise be read as this run's failure. The result is
  // dropped on purpose, so a failed discard does not stop the start.
  if (!record.empty()) (void)corestartfailure::Discard(record);
  auto ran = runCore(inv);
  if (ran) return ran;
  // Written from the original error, before an interrupted start is replaced by an ExitCodeError
  // that no longer carries the supervisor's type.
  if (!record.empty()) recordStartFailure(record, ran.error());
  if (const auto* interrupted = base::As<supervisor::StartInterrupted>(ran.error())) {
    return base::Fail(interruptedStart(*interrupted));
  }
  return ran;
}

base::Status debugTunAction(Invocation& inv) {
  // Comes before the cast to 32 bits in the body below, where a larger value would be cut to
  // another number.
  if (auto mtu = checkTunMTU(inv.Uint("mtu")); !mtu) return mtu;
  const auto body = [&](const base::Context& signalled) {
    // A context of its own lets the timer end the device the same way a signal does, since
    // cancelling either one ends `ctx`.
    auto [ctx, cancel] = base::WithCancel(signalled);
    base::Timer timer;
    // The flag's default is empty, which reads as zero here and arms no timer, so the device then
    // stays until a signal or a failure.
    if (const auto limit = inv.Duration("test-timeout"); limit > base::Duration(0)) {
      // The callback holds its own copy of `cancel` rather than a reference to a local of this
      // body.
      timer = ctx.clock().AfterFunc(limit, [cancel = cancel] { cancel(); });
    }
    auto done = supervisor::DebugTUN(ctx, inv.String("tun"), inv.String("tun-addr"),
                                     static_cast<std::uint32_t>(inv.Uint("mtu")));
    // Also reached when DebugTUN fails early: the pending timer is stopped before the context is
    // released.
    timer.Stop();
    cancel();
    return done;
  };
  // A closed terminal (SIGHUP) and a quit from the keyboard (SIGQUIT) remove the device as
  // SIGINT and SIGTERM do, as they end `run` with its restore.
  return runUntilSignalled(inv.context(), body, {SIGHUP, SIGQUIT});
}

// The early-boot firewall is Linux's; on macOS it only says whether protection was on.
base::Result<std::string> earlyBootFirewall() {
  // A state other than exactly "on" counts as off and is a success with a message. Protection that
  // is on ends in an error, so the process exits with a failure instead of claiming a firewall it
  // did not set. A state that can't be read is an error too, not "off".
  guardian::Store store(guardian::DefaultPaths());
  auto desired = store.LoadDesired();
  if (!desired) return base::Fail(desired.error());
  if (*desired != "on") return std::string("protection is off; no early-boot firewall");
  return base::Fail(base::Errorf("restoring the firewall kill switch: {}",
                                 base::Error("the early-boot firewall is linux-only")));
}

base::Status guardianAction(Invocation& inv) {
  // Comes before every flag is looked at, so the early-boot switch is refused as well when the
  // user is not root.
  if (::geteuid() != 0) {
    return base::Fail(base::Error("trelm guardian requires root (an elevated administrator on Windows)"));
  }
  // Handled before the log redirection, so its one line goes to the command's own output even if
  // `--log-file` is also given.
  if (inv.Bool("early-boot-firewall")) {
    auto restored = earlyBootFirewall();
    if (!restored) return base::Fail(restored.error());
    inv.out() << *restored << "\n";
    return base::Ok();
  }
  // Redirected before the daemon's options are built, so whatever the later steps print lands in
  // the file. A failure here is still reported on the original output.
  if (const std::string log_file = inv.String("log-file"); !log_file.empty()) {
    if (auto redirected = guardian::AppendOutputToLogFile(log_file); !redirected) {
      return base::Fail(base::Errorf("trelm guardian --{}: {}", "log-file", redirected.error()));
    }
  }
  guardian::DaemonOptions options = guardian::PlatformDaemonOptions(inv.String("config"));
  options.DNSListen = inv.String("listen-dns");
  options.Version = std::string(kVersion);
  options.UpdateCheck = checkLatestReleaseAvailability;
  // Without a loop the AutoUpdate hook stays as PlatformDaemonOptions left it.
  if (auto loop = newGuardianAutoUpdate(inv.String("config"), platform::kOS)) {
    // The loop is moved out of `loop`, which ends with this block, into shared ownership. Copies
    // of the callable then all run the same AutoUpdate object instead of needing a copy of it.
    options.AutoUpdate = [shared = std::make_shared<autoupdate::AutoUpdate>(std::move(*loop))](const base::Context& ctx) {
      shared->Run(ctx);
    };
  }
  const auto constructors = guardian::PlatformDaemonConstructors(guardian::NewProtectionManager);
  // `options` and `constructors` are captured by reference, so they have to stay alive until this
  // call returns. No further signals are listed here, whereas `debug-tun` adds SIGHUP and SIGQUIT.
  return runUntilSignalled(inv.context(), [&](const base::Context& ctx) {
    return guardian::RunDaemon(ctx, options, constructors);
  });
}

}  // namespace

// guardianAction reads these flags by name, so a renamed flag has to change there too. The DNS
// address has a default here, while `run` leaves its own empty and so opens no listener.
// guardian_command_test.cpp compares the flags by position, with their defaults and usage texts.
Command guardianCommand() {
  return Command{
      .word = "guardian",
      .usage = "run the Guardian lifecycle daemon (the service macOS launchd / linux systemd or procd "
               "runs)",
      .hidden = true,
      .flags =
          {
              TextFlag("config", std::string(defaultConfigPath), ""),
              TextFlag("listen-dns", "127.0.0.1:53", ""),
              TextFlag("log-file", "",
                       "append the Guardian's own stdout and stderr to this file (0600)"),
              BoolFlag("early-boot-firewall",
                       "restore the firewall kill switch before any network comes up, then exit"),
          },
      .action = guardianAction,
  };
}

// The flags feed runCore, which reads them by name. The defaults pass its preflight as they stand:
// an MTU of 1500, an IPv4 address with a prefix, a probe with a nonzero port and an empty listen
// address.
Command runCommand() {
  // `config` and `global` are built ahead of the list because WithAliases wraps a finished flag;
  // they answer to `c` and `g` too.
  Flag config = WithAliases(TextFlag("config", std::string(defaultConfigPath),
                                     "config file path (default /etc/trelm/config.yaml; falls "
                                     "back to ~/.config/trelm/config.yaml when not root)"),
                            {"c"});
  Flag global = WithAliases(BoolFlag("global",
                                     "global mode: everything (China included) is proxied except "
                                     "private networks (bypass) and your own direct rules"),
                            {"g"});
  return Command{
      .word = "run",
      .usage = "run in the foreground (for debugging, and used internally by the service)",
      .hidden = true,
      .flags =
          {
              config,
              TextFlag("tun", "trelm0", "TUN device name"),
              TextFlag("tun-addr", "198.51.100.1/30",
                       "TUN interface address (TEST-NET-2, deliberately clear of docker's default "
                       "172.16/12 pool)"),
              UintFlag("mtu", "1500", ""),
              Hidden(TextFlag("brook", "", "path to the internal transport binary")),
              TextFlag("china-domain", "",
                       "china domain list (empty = use the embedded / auto-refreshed snapshot)"),
              TextFlag("china-cidr", "",
                       "china IP ranges (empty = use the embedded / auto-refreshed snapshot)"),
              TextFlag("probe", "1.1.1.1:443", "tunnel health check target"),
              DurationFlag("health-timeout", "20s",
                           "how long startup waits for the tunnel to become healthy"),
              DurationFlag("test-timeout", "",
                           "dead-man timer: restore everything automatically when it fires (what "
                           "saves you during a remote test)"),
              global,
              TextFlag("listen-dns", "",
                       "local DNS listen address (off by default; 127.0.0.1:53 works for macOS "
                       "testing)"),
              BoolFlag("no-hijack",
                       "step-by-step verification: bring up the tunnel, TUN and engine but hijack "
                       "no routes, set no DNS and install no WFP filters (zero change to the "
                       "system network; for bring-up on real hardware)"),
              TextFlag("pf-reset", "on",
                       "macOS: after the routes are hijacked, reset connections opened while "
                       "protection was off so their apps reconnect through trelm: on, off, or "
                       "dry-run (print what would be reset; touch nothing)"),
              Hidden(TextFlag("start-failure-file", "",
                              "write the failure code here when startup fails (used by Guardian "
                              "only)")),
          },
      .action = runAction,
  };
}

// Takes the same device name, address and MTU defaults as `run`. Of these only the MTU is checked
// by debugTunAction, which has no root check of its own either.
Command debugTunCommand() {
  return Command{
      .word = "debug-tun",
      .usage = "create only the TUN adapter (no tunnel, no routes) to verify wintun+wgbridge "
               "on real hardware",
      .hidden = true,
      .flags =
          {
              TextFlag("tun", "trelm0", "TUN device name"),
              TextFlag("tun-addr", "198.51.100.1/30",
                       "TUN interface address (recorded only; debug-tun assigns no address)"),
              UintFlag("mtu", "1500", ""),
              DurationFlag("test-timeout", "",
                           "dead man: exit and remove the TUN when it fires (optional; debug-tun "
                           "changes no routes, so the risk is low)"),
          },
      .action = debugTunAction,
  };
}

}  // namespace trelm::cli
