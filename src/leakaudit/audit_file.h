// Where the wrapper keeps its reports: one new private file per audit in a private folder of
// the user's own.
#pragma once

#include <string>

#include "base/error.h"
#include "leakaudit/report.h"

namespace trelm::leakaudit {

// ~/Library/Logs/trelm/leak-audits under the home folder.
std::string auditDirectory(const std::string& home);

// Creates the folder and its parents, mode 0700, when missing.
base::Status makeAuditDirectory(const std::string& dir);

// "<operation>-YYYYMMDD-HHMMSS-<random>.json" (the maintenance start in local time), created new
// with mode 0600 and holding the report as JSON indented by two spaces; removed again when the
// write fails. Returns its path.
base::Result<std::string> saveMaintenanceAudit(const std::string& dir, const upgradeLeakAuditReport& report);

}  // namespace trelm::leakaudit
