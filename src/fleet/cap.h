// Shrinking a diagnostic report to the package's caps before it is sealed.
#pragma once

#include "fleet/records.h"

namespace trelm::fleet {

// In this order: the note to its first 500 code points; the record to 200 rows (the rest
// counted in `truncated`); each row's destinations to 50 (the rest in `dests_more`); then
// rows dropped from the end, each counted, until the compact JSON is at most 196608 bytes.
// `site`, `explain` and `doctor` are left alone, so a report without rows may stay larger.
void CapDiagnostic(Diagnostic& diagnostic);

}  // namespace trelm::fleet
