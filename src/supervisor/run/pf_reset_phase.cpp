/*
 * Pushes the anchor-flush teardown step before running the pf reset, so the ledger already holds
 * the cleanup whatever mode the reset runs in.
 */
#include "supervisor/run/pf_reset_phase.h"

#include "supervisor/guard/pf_reset.h"

namespace trelm::supervisor::detail {

void resetRunPFConnections(teardownLedger& ledger, const Options& options,
                           const std::vector<std::string>& server_bypass,
                           const std::vector<std::string>& user_bypass) {
  ledger.push(std::string(kPFResetTeardownStep), [] { FlushStalePFReset(); });
  RunPFReset(base::Context::Background(), options.PFReset, server_bypass, user_bypass);
}

}  // namespace trelm::supervisor::detail
