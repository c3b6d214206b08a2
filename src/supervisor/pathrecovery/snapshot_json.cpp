/*
 * Writes a recovery snapshot as one JSON object, with both times as UTC text.
 */
#include "supervisor/pathrecovery/snapshot_json.h"

#include "base/json_writer.h"

namespace trelm::supervisor {

std::string PathRecoverySnapshotJSON(const PathRecoverySnapshot& s) {
  base::json::Object o;
  // Generation, error code and detail disappear when empty; the other keys are present even for an
  // idle snapshot, so readers can rely on them.
  o.Add("recovery_id", s.ID)
      .Add("state", s.State)
      .Add("stage", s.Stage)
      .Add("reason", s.Reason)
      .AddOmitEmpty("generation", s.Generation)
      .Add("attempt", s.Attempt)
      .AddOmitEmpty("last_error_code", s.ErrorCode)
      .AddOmitEmpty("detail", s.Detail)
      .Add("started_at", base::FormatRFC3339NanoUTC(s.StartedAt))
      .Add("updated_at", base::FormatRFC3339NanoUTC(s.UpdatedAt));
  // Texts and integers only: encoding cannot fail.
  return *base::json::Encode(o);
}

}  // namespace trelm::supervisor
