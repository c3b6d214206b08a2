// The issue action: pushes at once, outside fleetAdminMu, and answers the reloaded view.
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"

namespace trelm::guardian {

fleetReply fleetIssueAction(const fleetActionEnv& env, const base::Context& ctx, const fleetIssueFunc& issue) {
  auto outcomes = issue(ctx);
  // The three expected refusals are told apart by identity and become 409s; any other error is
  // logged and answered as a 500.
  if (!outcomes) {
    if (base::Is(outcomes.error(), errFleetIssueBusy)) return fleetCodeReply(409, "fleet_issue_busy");
    if (base::Is(outcomes.error(), errFleetNotProtected)) return fleetCodeReply(409, "fleet_not_protected");
    if (base::Is(outcomes.error(), errFleetNotInitialized)) return fleetCodeReply(409, "fleet_not_initialized");
    return fleetFailed("issue", outcomes.error());
  }
  // The lock is held only while the record is read and is released when the lambda returns, so the
  // view shows the record as it stands after the push.
  base::Result<loadedAdminState> loaded = [&] {
    std::lock_guard hold(fleetAdminMu());
    return loadAdminState(env.admin_path);
  }();
  if (!loaded) return fleetFailed("issue", loaded.error());
  // The issue has already succeeded here, so a record that is now absent is a failure (500), not
  // the 409 refusal above.
  if (!loaded->exists) return fleetFailed("issue", errFleetNotInitialized);
  guardianapi::FleetResponse view = fleetView(loaded->state);
  for (const pushOutcome& outcome : *outcomes) {
    guardianapi::FleetPush push{.ServerID = outcome.Server,
                                .Pushed = outcome.Pushed,
                                .Code = outcome.Err,
                                .Missing = outcome.Missing};
    // An outcome carries only the server's id; if the reloaded record no longer has that id, the
    // push is still listed, with Name left unset.
    for (const adminServer& server : loaded->state.servers) {
      if (server.id == outcome.Server) push.Name = server.name;
    }
    view.Pushes.push_back(std::move(push));
  }
  return fleetOK(view);
}

}  // namespace trelm::guardian
