// `trelm serve`: what the server's service unit runs. It reads the server configuration and
// runs the matching proxy core as its child until the child ends.
#pragma once

#include "base/error.h"
#include "cli/shared/parser.h"

namespace trelm::cli {

base::Status serveAction(Invocation& inv);

}  // namespace trelm::cli
