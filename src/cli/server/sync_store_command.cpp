/*
 * Announces the listening address and data directory on standard error, then serves the sync store
 * in the foreground through runUntilSignalled, whose status becomes the command's result.
 */
#include "cli/server/sync_store_command.h"

#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/shared/signal_context.h"
#include "policysync/store_addr.h"
#include "syncstore/serve.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kSyncStoreDir = "/var/lib/trelm/sync";

}  // namespace

base::Status syncStoreAction(Invocation& inv) {
  // Printed before the listen is attempted, so it appears even when that fails.
  std::cerr << fmt::format("trelm sync store listening on {} (loopback only), data in {}\n",
                           policysync::StoreAddr(), kSyncStoreDir);
  return runUntilSignalled(inv.context(), [](const base::Context& ctx) {
    return syncstore::ListenAndServe(ctx, policysync::StoreAddr(), std::string(kSyncStoreDir));
  });
}

}  // namespace trelm::cli
