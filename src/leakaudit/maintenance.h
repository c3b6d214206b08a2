// The audited maintenance: a root capture child started under sudo, waited for until it says
// it is ready, the maintenance command run (with the optional probe before, during and after
// it), the capture stopped through its stop file, and its report completed with how well it
// covered the command.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "base/process.h"
#include "leakaudit/probe.h"
#include "leakaudit/report.h"

namespace trelm::leakaudit {

// The capture child's standard error on its way to the user, watched for the ready and the
// stopping lines even when a write splits them.
class auditReadyOutput {
 public:
  auditReadyOutput(std::ostream& log, std::function<void()> on_ready, std::function<void()> on_stopping);
  void Write(std::string_view chunk);

 private:
  std::ostream& log_;
  std::function<void()> on_ready_;
  std::function<void()> on_stopping_;
  std::once_flag ready_once_;
  std::string tail_;
};

// The child's arguments after "/usr/bin/sudo": a direct capture of this same program.
std::vector<std::string> captureChildArgs(const std::string& executable, const std::string& operation,
                                          const std::string& iface, std::chrono::nanoseconds window,
                                          const std::string& stop_file,
                                          const std::vector<base::IPAddr>& targets);

struct auditedRun {
  base::ProcessSpec child;
  base::ProcessSpec command;
  std::ostream& log;
  std::optional<maintenanceProbe> probe;
  // Asks the capture to stop: creates the stop file.
  std::function<base::Status()> finish;
  std::chrono::nanoseconds ready_limit = std::chrono::seconds(12);
  // Between SIGTERM to sudo (which relays it to the root child) and SIGKILL.
  std::chrono::nanoseconds term_grace = std::chrono::seconds(2);
};

struct auditedOutcome {
  upgradeLeakAuditReport report;
  base::Status maintenance;
  base::Status audit;
  // The command's exit status; -1 when it was killed by a signal or never started.
  int exit_code = -1;
};

// The coverage rules once the command and the capture have ended: the maintenance record, the
// stop reason of a capture the stop file ended, the "inconclusive" of an uncovered run, and the
// probe's evidence and verdict.
void completeMaintenanceReport(upgradeLeakAuditReport& report, base::TimePoint started,
                               base::TimePoint finished, int exit_code, bool audit_failed,
                               const std::optional<auditProbeEvidence>& probe);

auditedOutcome runAuditedMaintenance(const base::Context& ctx, auditedRun run);

}  // namespace trelm::leakaudit
