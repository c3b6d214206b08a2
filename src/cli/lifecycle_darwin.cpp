/*
 * Supplies the real macOS steps behind turning protection on and off: asking launchd about
 * services, stopping a Core, and putting DNS, routes and packet filter state back. The last
 * function packs them into one set of callbacks, and the caller decides which of them run and in
 * what order. Steps that stop something count a service that is not loaded, or a Core that does
 * not answer, as already stopped, so a stop can be repeated.
 */
#include "cli/lifecycle_darwin.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "base/strings.h"
#include "cli/migration_request.h"
#include "coreapi/client.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/plan.h"
#include "guardian/process/runner.h"
#include "guardian/store/store.h"
#include "install/dns_takeover.h"
#include "pfreset/driver.h"
#include "platform/system_command.h"
#include "supervisor/capture/platform_darwin.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 2> kLegacyLabels{"com.orvane.trelm", "com.legacy.trelm"};
constexpr base::Duration kGuardianSocketWait = 10s;
// The longest time shutdownRunningCore keeps probing once Core has accepted the request to shut
// down.
constexpr base::Duration kCoreStopWait = 15s;
constexpr std::string_view kDefaultConfig = "/etc/trelm/config.yaml";
constexpr std::string_view kGuardianExecutable = "/usr/local/bin/trelm";

// Also false when stat fails for another reason, such as a parent directory this user may not
// search. A symbolic link whose target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string plistPath(std::string_view label) {
  return std::string(kLaunchDaemonsDir) + "/" + std::string(label) + ".plist";
}

// Tells whether something accepts connections on the socket. A socket file left behind by a dead
// process does not, which a look at the file alone could not show. Nothing is sent.
bool answers(const std::string& socket_path) {
  sockaddr_un addr{};
  // sun_path is a fixed array, 104 bytes on macOS, and needs room for a closing zero, which the
  // zeroed addr supplies. A path of 103 bytes still fits; a longer one counts as not answering.
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// launchctl answers 3 ("No such process") or 113 ("Could not find service") for a label that
// is not loaded.
bool notLoaded(const base::ProcessResult& result) {
  return result.exit_code == 3 || result.exit_code == 113;
}

// Has three outcomes: loaded, not loaded for the two known exit codes, and an error for anything
// else, so that an unclear answer is not taken for "not loaded".
base::Result<bool> launchdLoaded(const base::Context& ctx, std::string_view label) {
  auto ran = platform::RunSystemCommand(ctx, "launchctl", {"print", "system/" + std::string(label)});
  if (!ran) return base::Fail(ran.error());
  if (ran->Success()) return true;
  if (notLoaded(*ran)) return false;
  return base::Fail(base::Errorf("launchctl print system/{}: exit status {}: {}", label,
                                 ran->exit_code, base::TrimSpace(ran->output)));
}

base::Status bootout(const base::Context& ctx, std::string_view label) {
  auto ran = platform::RunSystemCommand(ctx, "launchctl", {"bootout", "system/" + std::string(label)});
  if (!ran) return base::Fail(ran.error());
  // A label that is not loaded is already in the wanted state, so a second boot-out succeeds too.
  if (ran->Success() || notLoaded(*ran)) return base::Ok();
  return base::Fail(base::Errorf("launchctl bootout system/{}: exit status {}: {}", label,
                                 ran->exit_code, base::TrimSpace(ran->output)));
}

base::Result<bool> legacyLoaded(const base::Context& ctx) {
  for (const auto label : kLegacyLabels) {
    auto loaded = launchdLoaded(ctx, label);
    // A failed probe ends the search with its error, because answering false would claim that no
    // older Core is loaded when that is not known.
    if (!loaded) return loaded;
    if (*loaded) return true;
  }
  return false;
}

base::Status bootoutLegacy(const base::Context& ctx) {
  std::vector<base::Error> failures;
  for (const auto label : kLegacyLabels) {
    // Goes on after a failure, so that one label that will not unload does not keep the other from
    // being tried.
    if (auto done = bootout(ctx, label); !done) failures.push_back(done.error());
  }
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(failures)));
}

base::Status stopOrphanedCore(const base::Context& ctx) {
  auto runner = guardian::NewExecCoreRunner(std::string(kGuardianExecutable),
                                            std::string(kDefaultConfig), "127.0.0.1:53");
  runner->StatePath = "/var/lib/trelm/core-process.json";
  runner->StartFailurePath = "/var/lib/trelm/core-start-failure.json";
  auto stop = runner->StopOrphanedCore(ctx);
  // The message depends on stopped alone, so it is printed even when an error is returned along
  // with it.
  if (stop.stopped) std::cout << "✓ Stopped a Core that was still running after Guardian exited\n";
  return stop.error;
}

base::Status restoreSystemDNS(const base::Context& ctx) {
  return install::DisableDNSContext(ctx, "").result;
}

base::Status flushPFReset(const base::Context& ctx) {
  auto flushed = pfreset::FlushStaleDarwin(ctx, coreapi::PFTokenPath());
  if (flushed.err) return base::Fail(*flushed.err);
  return base::Ok();
}

// Only text, for a person to run by hand. The clearBarrierRoutes step removes the routes through
// RemoveBlockingBarrierRoutes instead.
std::vector<std::string> barrierCleanupCommands() {
  std::vector<std::string> lines;
  for (const auto& command : guardian::PlanBlockingBarrierCleanup()) lines.push_back(command.String());
  return lines;
}

}  // namespace

base::Status clearCoreResidue(const std::string& core_socket, const std::function<void()>& remove) {
  // The probe has to come before the removal: pulling the routes from under a serving Core would
  // change where its traffic goes. On refusal, remove is not called at all.
  if (answers(core_socket)) {
    return base::Fail(base::Errorf(
        "a Core still answers on {}, so the routes it installed were left to it", core_socket));
  }
  remove();
  return base::Ok();
}

// Looks at the plist files only, while legacyLoaded asks launchd. A unit can be installed without
// being loaded, so the two answers may differ.
bool legacyCoreInstalled() {
  for (const auto label : kLegacyLabels) {
    if (exists(plistPath(label))) return true;
  }
  return false;
}

base::Status shutdownRunningCore(const base::Context& ctx, const std::string& core_socket,
                                 base::Duration wait) {
  auto state = coreapi::FetchRuntimeStateContext(ctx, core_socket);
  // With no state to fetch or no usable PID there is no Core to ask, and that counts as success.
  if (!state || state->PID <= 0) return base::Ok();
  if (auto asked = coreapi::ShutdownControl(ctx, core_socket, state->PID); !asked) {
    return base::Fail(base::Errorf("asking Core (PID {}) to shut down cooperatively: {}",
                                   state->PID, asked.error()));
  }
  const auto deadline = ctx.clock().Now() + wait;
  // Probes about every 200ms until the socket falls silent, which is at most some 75 rounds for a
  // wait of 15 seconds. Running out of time also returns Ok, so a caller that depends on Core
  // being gone must probe again, as clearCoreResidue does.
  while (ctx.clock().Now() < deadline && answers(core_socket)) {
    if (!ctx.Wait(200ms)) break;
  }
  return base::Ok();
}

guardianLifecycleDeps defaultMacOSLifecycleDeps(const std::string& guardian_socket,
                                                const std::string& core_socket) {
  // Shared by the callbacks that save the intent and clear the hold. Each captures its own
  // pointer, so the store lives as long as either of them.
  auto store = std::make_shared<guardian::Store>(guardian::DefaultPaths());
  return guardianLifecycleDeps{
      .privileged = [] { return ::geteuid() == 0; },
      .guardianInstalled = [] { return exists(plistPath(kGuardianLabel)); },
      .guardianReady =
          [guardian_socket](const base::Context& ctx) {
            return waitGuardianSocket(ctx, guardian_socket, kGuardianSocketWait, 200ms);
          },
      .legacyInstalled = legacyCoreInstalled,
      .legacyLoaded = legacyLoaded,
      .bootoutLegacyUnit = bootoutLegacy,
      .migrationRequest =
          [core_socket](const base::Context& ctx, const std::string& config_path) {
            return legacyMigrationRequest(ctx, config_path, defaultMigrationRequestSteps(core_socket));
          },
      .client = std::make_shared<const guardianapi::Client>(guardian_socket, 90s),
      .stopCore =
          [core_socket](const base::Context& ctx) {
            return shutdownRunningCore(ctx, core_socket, kCoreStopWait);
          },
      .forceTeardown = [](const base::Context& ctx) { return bootout(ctx, kGuardianLabel); },
      .stopOrphanedCore = stopOrphanedCore,
      .markDesiredOff = [store] { return store->SaveDesired("off"); },
      .clearMaintenanceHold =
          [store]() -> base::Status {
            auto cleared = store->ClearMaintenanceHold();
            if (!cleared) return base::Fail(cleared.error());
            return base::Ok();
          },
      .restoreSystemDNS = restoreSystemDNS,
      .clearBarrierRoutes =
          [](const base::Context& ctx) { return guardian::RemoveBlockingBarrierRoutes(ctx); },
      .flushPFReset = flushPFReset,
      .clearCoreResidue =
          [core_socket](const base::Context&) {
            return clearCoreResidue(core_socket, [] {
              supervisor::RemoveHijackResidue(supervisor::DarwinSystem::Real());
            });
          },
      .barrierCleanupCommands = barrierCleanupCommands(),
  };
}

}  // namespace trelm::cli
