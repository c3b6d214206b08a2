// `trelm leak-audit`: the checks of its flags and the direct capture run as root; with a
// wrapped maintenance command, the wrapper run by the normal user.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cli/shared/parser.h"
#include "leakaudit/run.h"

namespace trelm::cli {

base::Status leakAuditAction(Invocation& inv);

// The Guardian's phase, protection state and runtime version; "unavailable" when it does not
// answer within 500 ms.
leakaudit::auditStatus sampleAuditStatus(const base::Context& ctx);

// Watches `path` every 100 ms until the context ends; once it exists (a link counts), calls
// `stop` once and returns.
void watchAuditStopFile(const base::Context& ctx, const std::string& path,
                        const std::function<void()>& stop);

}  // namespace trelm::cli
