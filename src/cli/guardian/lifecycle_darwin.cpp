/*
 * Supplies the macOS steps that the up and down lifecycle runs, binding each to launchd units,
 * sockets, routes, DNS or stored files. defaultMacOSLifecycleDeps puts them together for one
 * Guardian socket and one Core socket, and the lifecycle decides their order. Several steps rely
 * on that order: clearing Core's residue refuses while a Core still answers, so the steps that
 * stop Core have to run first. The two steps that write the Guardian's stored state share one
 * Store.
 */
#include "cli/guardian/lifecycle_darwin.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "base/strings.h"
#include "cli/guardian/menu_agent_deps.h"
#include "cli/guardian/migration_request.h"
#include "cli/guardian/switch_handoff.h"
#include "coreapi/client.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/handoff.h"
#include "guardian/barrier/plan.h"
#include "guardian/process/runner.h"
#include "guardian/store/store.h"
#include "install/dns_takeover.h"
#include "install/guardian_unit.h"
#include "install/legacy_unit.h"
#include "observe/live_deps.h"
#include "observe/observe.h"
#include "pfreset/driver.h"
#include "platform/system_command.h"
#include "supervisor/capture/platform_darwin.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// How long guardianReady may block. A caller that wants an immediate answer uses guardianListening
// instead.
constexpr base::Duration kGuardianSocketWait = 10s;
constexpr base::Duration kCoreStopWait = 15s;
constexpr std::string_view kDefaultConfig = "/etc/trelm/config.yaml";

// Dials once without sending anything. A path that does not fit with its terminating zero counts
// as no answer, as do all socket and connect errors.
bool answers(const std::string& socket_path) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

base::Status restoreSystemDNS(const base::Context& ctx) {
  return install::DisableDNSContext(ctx, "").result;
}

base::Status flushPFReset(const base::Context& ctx) {
  auto flushed = pfreset::FlushStaleDarwin(ctx, coreapi::PFTokenPath());
  // A set err is the only sign of failure; the rest of the flush result is dropped.
  if (flushed.err) return base::Fail(*flushed.err);
  return base::Ok();
}

// Turns the planned cleanup into text for the manual hint and runs nothing. The lifecycle puts
// sudo in front of each line.
std::vector<std::string> barrierCleanupCommands() {
  std::vector<std::string> lines;
  for (const auto& command : guardian::PlanBlockingBarrierCleanup()) lines.push_back(command.String());
  return lines;
}

base::Result<pendingSwitchRecord> pendingSwitch() {
  auto record = loadSwitchHandoffAt(switchHandoffPath);
  if (!record) return base::Fail(record.error());
  // A record that was not found is a success with pending false, so callers can tell nothing to
  // finish from a record that could not be read.
  return pendingSwitchRecord{.request = record->request, .pending = record->found};
}

}  // namespace

// Builds a new runner on each call, with the state and failure paths fixed here, so it shares no
// memory with a runner inside the Guardian process.
std::shared_ptr<guardian::ExecCoreRunner> guardianCoreRunner() {
  auto runner = guardian::NewExecCoreRunner(install::GuardianExecutable(), std::string(kDefaultConfig), "127.0.0.1:53");
  runner->StatePath = "/var/lib/trelm/core-process.json";
  runner->StartFailurePath = "/var/lib/trelm/core-start-failure.json";
  return runner;
}

base::Status stopOrphanedCore(const base::Context& ctx) {
  auto stop = guardianCoreRunner()->StopOrphanedCore(ctx);
  // Printed only when a Core was really stopped, so the usual case stays silent. The error is
  // returned either way.
  if (stop.stopped) std::cout << "✓ Stopped a Core that was still running after Guardian exited\n";
  return stop.error;
}

// Takes the removal as a function, so the rule about a live Core is kept apart from the system
// calls. The removal reports no result, so this fails only when a Core still answers.
base::Status clearCoreResidue(const std::string& core_socket, const std::function<void()>& remove) {
  // Removing routes under a running Core would break its traffic, so a Core that survived the
  // earlier stop steps becomes a reported failure.
  if (answers(core_socket)) {
    return base::Fail(base::Errorf(
        "a Core still answers on {}, so the routes it installed were left to it", core_socket));
  }
  remove();
  return base::Ok();
}

// Asks Core to exit and gives it time to do so. Running out of time is not an error: the teardown
// goes on to stop the service and any Core left behind.
base::Status shutdownRunningCore(const base::Context& ctx, const std::string& core_socket,
                                 base::Duration wait) {
  auto state = coreapi::FetchRuntimeStateContext(ctx, core_socket);
  // With no readable state or no valid PID there is nobody to ask, which counts as done.
  if (!state || state->PID <= 0) return base::Ok();
  if (auto asked = coreapi::ShutdownControl(ctx, core_socket, state->PID); !asked) {
    return base::Fail(base::Errorf("asking Core (PID {}) to shut down cooperatively: {}",
                                   state->PID, asked.error()));
  }
  const auto deadline = ctx.clock().Now() + wait;
  // Ends as soon as the socket stops answering. With the 15 s wait and 200 ms pauses that is at
  // most about 75 rounds, and an interrupted wait leaves early, still with success.
  while (ctx.clock().Now() < deadline && answers(core_socket)) {
    if (!ctx.Wait(200ms)) break;
  }
  return base::Ok();
}

// Fields not set here keep the header's defaults. So legacyHandoffAtNextStart stays false and a
// loaded legacy Core is migrated during up, and errout stays null, which sends warnings to
// standard error.
guardianLifecycleDeps defaultMacOSLifecycleDeps(const std::string& guardian_socket,
                                                const std::string& core_socket) {
  // Shared by the lambdas that capture it, so the store lives as long as any copy of the returned
  // deps.
  auto store = std::make_shared<guardian::Store>(guardian::DefaultPaths());
  return guardianLifecycleDeps{
      .privileged = [] { return ::geteuid() == 0; },
      .guardianInstalled = install::GuardianInstalled,
      .writeGuardianUnit =
          [](const std::string& config_path) {
            return install::WriteGuardianUnit(install::GuardianUnitExecutable(), config_path);
          },
      .enableGuardian =
          [guardian_socket] {
            // The probe holds its own copy of the path and does not depend on the outer lambda
            // staying alive.
            return install::EnableGuardianWithProbe([guardian_socket] { return answers(guardian_socket); });
          },
      .guardianReady =
          [guardian_socket](const base::Context& ctx) {
            return waitGuardianSocket(ctx, guardian_socket, kGuardianSocketWait, 200ms);
          },
      .guardianListening = [guardian_socket] { return answers(guardian_socket); },
      .legacyInstalled = install::LegacyCoreInstalled,
      .legacyLoaded = install::LegacyCoreLoadedContext,
      .bootoutLegacyUnit = install::BootoutLegacyCoreUnit,
      .removeLegacyUnit = install::RemoveLegacyCoreUnit,
      .migrationRequest =
          [core_socket](const base::Context& ctx, const std::string& config_path) {
            return legacyMigrationRequest(ctx, config_path, defaultMigrationRequestSteps(core_socket));
          },
      .pendingSwitch = pendingSwitch,
      .clearPendingSwitch = [] { return clearSwitchHandoffAt(switchHandoffPath); },
      .client = std::make_shared<const guardianapi::Client>(guardian_socket, 90s),
      .consoleUID = consoleUserUID,
      .ensureMenu = ensureMacOSMenuRunning,
      .stopCore =
          [core_socket](const base::Context& ctx) {
            return shutdownRunningCore(ctx, core_socket, kCoreStopWait);
          },
      .forceTeardown = install::BootoutGuardian,
      .stopOrphanedCore = stopOrphanedCore,
      .markDesiredOff = [store] { return store->SaveDesired("off"); },
      .clearMaintenanceHold =
          [store]() -> base::Status {
            // The value of a successful clear is dropped, because the step only reports whether it
            // worked.
            auto cleared = store->ClearMaintenanceHold();
            if (!cleared) return base::Fail(cleared.error());
            return base::Ok();
          },
      .restoreSystemDNS = restoreSystemDNS,
      .clearBarrierRoutes =
          [](const base::Context& ctx) { return guardian::RemoveBlockingBarrierRoutes(ctx); },
      .barrierInTable =
          [](const base::Context& ctx) {
            // Only a definite True counts, so an undetermined answer looks the same as no barrier.
            return observe::BarrierPresent(ctx, observe::LiveDeps("")) == tristate::Tristate::True;
          },
      .removeSwitchBarrier =
          [](const base::Context& ctx, const guardianapi::MigrationRequest& request) {
            // Gateway and ServerBypass come from the saved request, which is why the down path
            // reads the record before clearing it.
            return guardian::RemoveHandoffBarrier(ctx, request.Gateway, request.ServerBypass);
          },
      .flushPFReset = flushPFReset,
      .clearCoreResidue =
          [core_socket](const base::Context&) {
            // The context is not used, so the caller's time limits do not reach this step.
            return clearCoreResidue(core_socket, [] {
              supervisor::RemoveHijackResidue(supervisor::DarwinSystem::Real());
            });
          },
      .barrierCleanupCommands = barrierCleanupCommands(),
  };
}

}  // namespace trelm::cli
