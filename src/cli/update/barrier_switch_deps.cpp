// The barrier switch over this Mac: the switch record in /var/lib/trelm, the Guardian's
// maintenance hold, "/sbin/route" for the barrier, launchd for the Guardians and the
// process table for the Cores.

#include <memory>

#include "base/log.h"
#include "cli/guardian/lifecycle_darwin.h"
#include "cli/guardian/migration_request.h"
#include "cli/update/barrier_switch_deps.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/handoff.h"
#include "guardian/store/store.h"
#include "guardianapi/client.h"
#include "install/guardian_unit.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// The log of the Core scans says nothing a person waiting for the switch can use.
base::Result<std::vector<int>> scanCoresQuietly(const base::Context&) {
  // The output in force is kept and put back before the result is looked at, so a failed scan
  // leaves logging as it was, just like a good one. An early return placed between the two
  // SetLogOutput calls would leave the log discarded.
  auto previous = base::SetLogOutput(base::DiscardLogOutput());
  auto found = guardianCoreRunner()->ScanRunning();
  base::SetLogOutput(std::move(previous));
  if (!found) return base::Fail(found.error());
  std::vector<int> pids;
  for (const auto& process : *found) pids.push_back(static_cast<int>(process.PID));
  return pids;
}

}  // namespace

// Only builds the table of steps; none of them runs here. Strings are captured by value, so the
// steps may outlive the arguments, but `out` is kept as a plain pointer, so the caller's stream
// must live as long as the returned deps.
barrierSwitchDeps defaultBarrierSwitchDeps(const std::string& config_path, const std::string& core_socket,
                                           std::ostream& out) {
  // armHold and clearHold share this one Store, and their captured pointers keep it alive after
  // this function has returned.
  auto store = std::make_shared<guardian::Store>(guardian::DefaultPaths());
  const std::string record(switchHandoffPath);
  return barrierSwitchDeps{
      .loadRecord = [record] { return loadSwitchHandoffAt(record); },
      .saveRecord =
          [record](const guardianapi::MigrationRequest& request) {
            // The clock is read when the record is saved, not when the deps are built, so the time
            // belongs to the save itself.
            return saveSwitchHandoffAt(record, request, base::RealClock().Now());
          },
      .clearRecord = [record] { return clearSwitchHandoffAt(record); },
      .recordPath = record,
      .workOutRequest =
          [config_path, core_socket](const base::Context& ctx) {
            return legacyMigrationRequest(ctx, config_path, defaultMigrationRequestSteps(core_socket));
          },
      .currentGateway = [](const base::Context& ctx) { return guardian::DiscoverDefaultGateway(ctx); },
      .armHold = [store] { return store->ArmMaintenanceHold("upgrade", base::RealClock().Now()); },
      .clearHold =
          [store]() -> base::Status {
            // The clearing call hands back a value as well as an error. The step's type has room
            // for success or failure only, so the value is dropped and the error passed on.
            auto cleared = store->ClearMaintenanceHold();
            if (!cleared) return base::Fail(cleared.error());
            return base::Ok();
          },
      .installBarrier =
          [](const base::Context& ctx, const guardianapi::MigrationRequest& request) {
            return guardian::InstallHandoffBarrier(ctx, request.Gateway, request.ServerBypass);
          },
      .reassertBypass =
          [](const base::Context& ctx, const guardianapi::MigrationRequest& request) {
            return guardian::ReassertHandoffBypass(ctx, request.Gateway, request.ServerBypass);
          },
      .removeBlockingRoutes = [](const base::Context& ctx) { return guardian::RemoveBlockingBarrierRoutes(ctx); },
      .bootoutGuardian = install::BootoutGuardian,
      .scanCores = scanCoresQuietly,
      .stopOrphanedCore = stopOrphanedCore,
      .enableGuardian = [](const base::Context&) { return install::EnableGuardianWithProbe(install::guardianSocketReachable); },
      .guardianAnswers = install::guardianSocketReachable,
      .migrate =
          [](const base::Context& ctx, const guardianapi::MigrationRequest& request) {
            // A new client is made for this one call with 90 s, against the 2 s that the status
            // query in guardian_service_update.cpp gets.
            return guardianapi::Client(std::string(guardianapi::kGuardianSocketPath), 90s).Migrate(ctx, request);
          },
      .out = &out,
  };
}

}  // namespace trelm::cli
