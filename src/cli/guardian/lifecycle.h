// What `up` and `down` do on macOS, over a record of replaceable steps: make sure the
// Guardian is installed and owns protection, ask it to turn protection on or off, wait for
// the outcome, and when it cannot stop protection, tear everything down by force, one step
// after the other, reporting every step that failed. The installer's stop of a running
// version uses the same down sequence.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardianapi/client.h"

namespace trelm::cli {

enum class StopPurpose { kStop, kUpgrade };

// The unfinished Guardian switch record: the migration it still has to send.
struct pendingSwitchRecord {
  guardianapi::MigrationRequest request;
  bool pending = false;
};

// Every step `up` and `down` take on the system. A missing step is skipped or reported as
// the algorithms say.
struct guardianLifecycleDeps {
  std::function<bool()> privileged;
  std::function<bool()> guardianInstalled;
  std::function<base::Status(const std::string& config_path)> writeGuardianUnit;
  std::function<base::Status()> enableGuardian;
  std::function<bool(const base::Context&)> guardianReady;
  // One dial, no wait: whether anything listens on the Guardian's socket right now.
  std::function<bool()> guardianListening;
  std::function<bool()> legacyInstalled;
  std::function<base::Result<bool>(const base::Context&)> legacyLoaded;
  std::function<base::Status(const base::Context&)> bootoutLegacyUnit;
  std::function<base::Status()> removeLegacyUnit;
  std::function<base::Result<guardianapi::MigrationRequest>(const base::Context&,
                                                            const std::string& config_path)>
      migrationRequest;
  std::function<base::Result<pendingSwitchRecord>()> pendingSwitch;
  std::function<base::Status()> clearPendingSwitch;
  bool legacyHandoffAtNextStart = false;
  std::shared_ptr<const guardianapi::Client> client;
  // The person at the console and the start of their menu-bar agent, once protection is on.
  std::function<base::Result<int>(const base::Context&)> consoleUID;
  std::function<base::Status(const base::Context&, int uid)> ensureMenu;
  base::Duration pollInterval = std::chrono::milliseconds(100);
  // The longest `up` waits for an outcome after its request returned.
  base::Duration protectWaitLimit = std::chrono::seconds(75);
  // The longest the Guardian may take to answer a protection change (it waits up to 60 s for
  // its mutation slot, then starts the Core), and to answer a status read.
  base::Duration changeBound = std::chrono::seconds(75);
  base::Duration statusBound = std::chrono::seconds(5);
  // How often a long wait says that it still waits.
  base::Duration progressEvery = std::chrono::seconds(10);
  std::function<base::Status(const base::Context&)> stopCore;
  std::function<base::Status(const base::Context&)> forceTeardown;
  std::function<base::Status(const base::Context&)> stopOrphanedCore;
  std::function<base::Status()> markDesiredOff;
  std::function<base::Status()> clearMaintenanceHold;
  std::function<base::Status(const base::Context&)> restoreSystemDNS;
  std::function<base::Status(const base::Context&)> clearBarrierRoutes;
  // Whether the barrier's blocking routes are in the routing table now (false when unknown).
  std::function<bool(const base::Context&)> barrierInTable;
  // The whole barrier an unfinished switch raised (its server routes with its blocks); absent:
  // only the blocking routes go.
  std::function<base::Status(const base::Context&, const guardianapi::MigrationRequest&)> removeSwitchBarrier;
  std::function<base::Status(const base::Context&)> flushPFReset;
  std::function<base::Status(const base::Context&)> clearCoreResidue;
  // The blocking-route removals the manual hint lists, one command line each.
  std::vector<std::string> barrierCleanupCommands;
  // Where the lifecycle's own warnings go.
  std::ostream* errout = nullptr;
};

struct guardianOwnership {
  guardianapi::Status status;
  bool migrated = false;
  bool legacyServing = false;
};

struct guardianUpResult {
  guardianapi::Status Status;
  std::optional<base::Error> MenuWarning;
  bool LegacyServing = false;
};

struct guardianDownResult {
  guardianapi::Status Status;
  bool Forced = false;
  std::optional<base::Error> Cause;
  bool LegacyCore = false;
};

base::Result<guardianOwnership> ensureGuardianOwnership(const base::Context& ctx,
                                                        const std::string& config_path,
                                                        const guardianLifecycleDeps& deps);
base::Result<guardianUpResult> guardianUpLifecycle(const base::Context& ctx,
                                                   const std::string& config_path,
                                                   const guardianLifecycleDeps& deps);
base::Result<guardianapi::Status> waitGuardianProtected(const base::Context& ctx,
                                                        guardianapi::Status status,
                                                        const guardianLifecycleDeps& deps);
// The result is filled also when an error is returned: a forced stop that did not finish
// every step still says it was forced.
struct guardianDownOutcome {
  guardianDownResult result;
  base::Status error = base::Ok();
};
guardianDownOutcome guardianDownLifecycleFor(const base::Context& ctx, StopPurpose purpose,
                                             const std::string& config_path,
                                             const guardianLifecycleDeps& deps);
base::Status forcedGuardianTeardown(const base::Context& ctx, StopPurpose purpose,
                                    const std::optional<base::Error>& cause,
                                    const std::string& config_path,
                                    const guardianLifecycleDeps& deps);

// Dials the socket every interval (0.2 s when zero or less) until it answers or the limit
// passes.
bool waitGuardianSocket(const base::Context& ctx, const std::string& socket_path,
                        base::Duration limit, base::Duration interval);

}  // namespace trelm::cli
