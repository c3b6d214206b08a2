// `trelm leak-audit [flags] -- command ...` run by the normal user: sudo authorised once, the
// root capture started as a child under sudo, the command run inside its window, the report
// saved in the user's audit folder, and the command's exit status passed on.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "leakaudit/maintenance.h"
#include "leakaudit/settings.h"

namespace trelm::cli {

struct maintenanceAudit {
  std::string operation;
  std::string iface;
  std::vector<base::IPAddr> targets;
  std::chrono::nanoseconds window{};
  std::optional<leakaudit::maintenanceProbeConfig> probe;
  bool json = false;
  // The program (looked up on the PATH) and its arguments, never given to a shell.
  std::vector<std::string> command;
};

base::Status auditLocalMaintenance(const base::Context& ctx, const maintenanceAudit& audit, std::ostream& out,
                                   std::ostream& err);

// After the audited run: the report saved and announced (and printed with --json), what was
// incomplete said on err, and the wrapper's result. Nothing is saved when the command was never
// reached.
base::Status finishMaintenanceAudit(leakaudit::auditedOutcome outcome, const maintenanceAudit& audit,
                                    const std::string& audit_dir, std::ostream& out, std::ostream& err);

// The wrapper's end: the command's own exit status above 0 first, then any error.
base::Status maintenanceResult(int exit_code, const base::Status& maintenance, const base::Status& audit,
                               const base::Status& saved);

}  // namespace trelm::cli
