// The fleet status document of an administrator: its view, with the servers that have not
// received the current version marked pending.
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"
#include "guardian/fleet/push_state.h"

namespace trelm::guardian {

base::Result<guardianapi::FleetResponse> fleetStatusResponse(const std::string& admin_path) {
  auto loaded = loadAdminState(admin_path);
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->exists) return guardianapi::FleetResponse{};
  guardianapi::FleetResponse view = fleetView(loaded->state);
  if (loaded->state.version <= 0) return view;
  const fleetPushState pushed = loadPushStateAt(pushStatePathFor(admin_path));
  for (guardianapi::FleetServer& server : view.Servers) {
    auto at = pushed.pushed.find(server.ID);
    if ((at == pushed.pushed.end() ? 0 : at->second) == loaded->state.version) continue;
    server.Pending = true;
    if (auto code = pushed.last_code.find(server.ID); code != pushed.last_code.end()) server.PendingCode = code->second;
  }
  return view;
}

}  // namespace trelm::guardian
