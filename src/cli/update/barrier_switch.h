// Replacing a Guardian that protects the Mac without a moment unprotected: the command line
// raises the route barrier itself, holds the Core stopped and records the switch, stops the old
// Guardian and waits until no Core runs, starts the new one and hands the barrier to it. A
// command that dies in between leaves the barrier, the hold and the record, so the next run
// finishes the switch with the same servers.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/guardian/switch_handoff.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::cli {

// Every step the switch takes on the system.
struct barrierSwitchDeps {
  std::function<base::Result<switchHandoffRecord>()> loadRecord;
  std::function<base::Status(const guardianapi::MigrationRequest&)> saveRecord;
  std::function<base::Status()> clearRecord;
  std::string recordPath;
  // The gateway and servers for the configuration, worked out afresh.
  std::function<base::Result<guardianapi::MigrationRequest>(const base::Context&)> workOutRequest;
  // Today's physical default gateway.
  std::function<base::Result<std::string>(const base::Context&)> currentGateway;
  std::function<base::Status()> armHold;
  std::function<base::Status()> clearHold;
  std::function<base::Status(const base::Context&, const guardianapi::MigrationRequest&)>
      installBarrier;
  std::function<base::Status(const base::Context&, const guardianapi::MigrationRequest&)>
      reassertBypass;
  std::function<base::Status(const base::Context&)> removeBlockingRoutes;
  std::function<base::Status(const base::Context&)> bootoutGuardian;
  // The PIDs of the running Cores.
  std::function<base::Result<std::vector<int>>(const base::Context&)> scanCores;
  std::function<base::Status(const base::Context&)> stopOrphanedCore;
  std::function<base::Status(const base::Context&)> enableGuardian;
  // One dial of the Guardian's socket.
  std::function<bool()> guardianAnswers;
  std::function<base::Result<guardianapi::Status>(const base::Context&,
                                                  const guardianapi::MigrationRequest&)>
      migrate;
  std::ostream* out = nullptr;
};

class barrierSwitch {
 public:
  explicit barrierSwitch(barrierSwitchDeps deps) : deps_(std::move(deps)) {}

  // Barrier up and switch recorded; a failure leaves none of the three behind.
  base::Status up(const base::Context& ctx);
  // The old Guardian and its Core gone, the route to the servers in place.
  base::Status stopGuardian(const base::Context& ctx);
  // The new Guardian answering on its socket.
  base::Status startGuardian(const base::Context& ctx);
  // The new Guardian owns protection and the record is gone.
  base::Status handOver(const base::Context& ctx);

  base::Status waitNoCoreRunningFor(const base::Context& ctx, std::chrono::nanoseconds limit);

  const guardianapi::MigrationRequest& handoff() const { return handoff_; }

 private:
  base::Result<guardianapi::MigrationRequest> requestForSwitch(const base::Context& ctx);
  base::Status raiseBarrier(const base::Context& ctx, const base::Context& cleanup);
  base::Status stopCoresLeftBehind(const base::Context& ctx);

  barrierSwitchDeps deps_;
  guardianapi::MigrationRequest handoff_;
  bool ready_ = false;
};

}  // namespace trelm::cli
