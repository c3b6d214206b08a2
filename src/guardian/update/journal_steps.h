// The journal steps every update path shares: recording a phase before the step it names, and
// closing the journal so that a crash between any two of its writes still leaves a journal the
// next start-up settles by cleanup alone.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "guardian/manager/collaborators.h"
#include "guardian/store/store.h"
#include "guardian/update/journal.h"
#include "guardian/update/prepared_update.h"

namespace trelm::guardian {

struct updateJournal {
  UpdateStore& store;
  const base::Clock& clock;
  IncidentReporter& reporter;
};

// Sets the phase, "updated_at" to now and the last error (made safe; empty clears it) on the
// caller's record, then saves it; the record keeps the new values when the save fails.
base::Status saveUpdatePhase(updateJournal journal, Transaction& record, std::string_view phase,
                             std::string_view last_error);

// Closes the journal with `outcome` ("committed" or "rolled_back"): the rolled-back incident,
// the receipt, the preparer's cleanup, the journal's removal, in that order. Fails with
// "update_receipt_failed", "update_cleanup_failed" or "update_journal_cleanup_failed" and
// stops there.
base::Status finishUpdate(updateJournal journal, const Transaction& record, PreparedUpdate& prepared,
                          std::string_view outcome);

}  // namespace trelm::guardian
