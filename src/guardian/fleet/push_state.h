// "push-state.json": which manifest version reached which fleet server, the last failure code
// of each, and whether an issue is owed. Every read-modify-write holds fleetPushStateMu,
// which is taken after fleetAdminMu when both are held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace trelm::guardian {

struct fleetPushState {
  std::int64_t issued_at = 0;
  std::map<std::string, std::int64_t> pushed;
  bool dirty = false;
  std::map<std::string, std::string> last_code;
  // The digest of the manifests of the current version (their issue time left out), so that a
  // retry that would build other contents under the same version issues anew instead.
  std::string issued_digest;
  bool operator==(const fleetPushState&) const = default;
};

std::mutex& fleetPushStateMu();

// "push-state.json" beside "admin.json".
std::string pushStatePathFor(std::string_view admin_path);

// A missing, unreadable or invalid file reads as the empty state.
fleetPushState loadPushStateAt(const std::string& path);
// A failure is only logged ("guardian_fleet_push_state_write_failed err=%v").
void savePushStateAt(const std::string& path, const fleetPushState& state);

// Under fleetPushStateMu: sets `dirty` in the push state beside admin_path unless it is set.
void markFleetIssueOwed(const std::string& admin_path);

}  // namespace trelm::guardian
