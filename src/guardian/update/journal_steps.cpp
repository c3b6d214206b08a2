/*
 * Moves the journal from phase to phase and closes it. Callers set the final phase and error with
 * saveUpdatePhase first, as finishUpdate only reads the record and reports both in the rolled-back
 * incident.
 */
#include "guardian/update/journal_steps.h"

#include "guardian/update/update_error.h"

namespace trelm::guardian {

base::Status saveUpdatePhase(updateJournal journal, Transaction& record, std::string_view phase,
                             std::string_view last_error) {
  record.Phase = std::string(phase);
  record.UpdatedAt = journal.clock.Now();
  // Text that is not a plain code is replaced, so a cause such as a path stays out of the journal.
  record.LastError = safeUpdateCode(last_error);
  return journal.store.SaveTransaction(ToJson(record));
}

base::Status finishUpdate(updateJournal journal, const Transaction& record, PreparedUpdate& prepared,
                          std::string_view outcome) {
  if (outcome == kPhaseRolledBack) {
    journal.reporter.Record("update:rolled_back",
                            IncidentFailure{.Stage = record.Phase, .Code = "rolled_back", .ErrorCode = record.LastError});
  }
  const Receipt receipt{.TransactionID = record.TransactionID,
                        .FromVersion = record.FromVersion,
                        .ToVersion = record.ToVersion,
                        .AssetDigest = record.AssetDigest,
                        .Outcome = std::string(outcome),
                        .CompletedAt = journal.clock.Now()};
  // From here the store's or preparer's own cause is dropped for a fixed code. The journal goes
  // last, so a failed Commit leaves both it and the receipt stored.
  if (!journal.store.SaveReceipt(ToJson(receipt))) return base::Fail(updateError("update_receipt_failed"));
  if (!prepared.Commit()) return base::Fail(updateError("update_cleanup_failed"));
  if (!journal.store.ClearTransaction()) return base::Fail(updateError("update_journal_cleanup_failed"));
  return base::Ok();
}

}  // namespace trelm::guardian
