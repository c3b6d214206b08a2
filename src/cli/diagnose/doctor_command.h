// `trelm doctor`: one status line per check, or the judged report as JSON.
#pragma once

#include "base/error.h"
#include "cli/checks/doctor_lines.h"
#include "cli/shared/parser.h"

namespace trelm::cli {

base::Status doctorAction(Invocation& inv);

}  // namespace trelm::cli
