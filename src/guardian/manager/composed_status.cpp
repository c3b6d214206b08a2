/*
 * Builds a fresh guardianapi::Status from the caller's values and the current schema version;
 * fields it does not assign, such as LastError and DNSState, keep their defaults, so nothing
 * carries over from an earlier status.
 */
#include "guardian/manager/composed_status.h"

#include <string>

namespace trelm::guardian {

guardianapi::Status ComposeStatus(std::string_view desired, std::string_view phase, std::string_view protection,
                                  std::int64_t core_pid, std::string_view core_version) {
  guardianapi::Status status;
  status.SchemaVersion = guardianapi::kStatusSchemaVersion;
  status.Desired = std::string(desired);
  status.Phase = std::string(phase);
  status.ProtectionState = std::string(protection);
  status.CorePID = core_pid;
  status.CoreVersion = std::string(core_version);
  return status;
}

}  // namespace trelm::guardian
