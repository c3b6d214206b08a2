/*
 * Creates the runner on the run's context and shares it between the caller and the teardown step.
 */
#include "supervisor/run/blob_via_phase.h"

namespace trelm::supervisor::detail {

std::shared_ptr<blobViaRunner> startRunBlobVia(const base::Context& run_ctx,
                                               const TunnelBuildFn& builder,
                                               std::function<std::vector<std::string>()> current_links,
                                               teardownLedger& ledger) {
  auto runner = std::make_shared<blobViaRunner>(blobViaRunnerOptions{
      .base = run_ctx, .build = builder, .currentLinks = std::move(current_links)});
  // The step's own reference keeps the runner alive until teardown, even if the caller drops its
  // copy.
  ledger.push("stop blob-via tunnel", [runner] { runner->close(); });
  return runner;
}

}  // namespace trelm::supervisor::detail
