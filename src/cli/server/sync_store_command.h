// `trelm server sync-store`: the loopback sync store of a proxy server, served in the
// foreground until a signal ends it (the service unit runs it).
#pragma once

#include "base/error.h"
#include "cli/shared/parser.h"

namespace trelm::cli {

// Prints "trelm sync store listening on 127.0.0.1:51781 (loopback only), data in
// /var/lib/trelm/sync" on standard error, then serves; a listen failure is the error.
base::Status syncStoreAction(Invocation& inv);

}  // namespace trelm::cli
