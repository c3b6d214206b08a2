/*
 * Carries a rename into the administrator's record as one load, change and save under a single
 * hold of the mutex, after picking the one fleet server the rename can mean.
 */
#include "guardian/servers/fleet_rename.h"

#include "base/log.h"
#include "guardian/fleet/admin_state.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

// A name match wins over the key. The returned pointer points into state.servers, so that list
// must not change while it is used.
adminServer* FleetServerFor(adminState& state, std::string_view old_name, const std::string& key) {
  for (adminServer& server : state.servers) {
    if (setup::SameServerName(server.name, old_name)) return &server;
  }
  if (key.empty()) return nullptr;
  adminServer* found = nullptr;
  for (adminServer& server : state.servers) {
    if (server.match_key != key) continue;
    // Two servers with the same key leave no way to tell which was renamed, so neither is touched.
    if (found != nullptr) return nullptr;
    found = &server;
  }
  return found;
}

}  // namespace

void followFleetServerRename(std::string_view config_path, std::string_view old_name, std::string_view new_name,
                             std::string_view link) {
  // Held from load to save, so that a change made in between isn't overwritten.
  std::lock_guard hold(fleetAdminMu());
  const std::string path = adminStatePath(config_path);
  auto loaded = loadAdminState(path);
  if (!loaded) {
    base::Log("guardian_fleet_server_rename_failed step=load err={}", loaded.error().message());
    return;
  }
  if (!loaded->exists) return;
  const std::string key = setup::ServerMatchKey(link);
  adminServer* server = FleetServerFor(loaded->state, old_name, key);
  if (server == nullptr) return;
  server->name = std::string(new_name);
  if (!key.empty()) server->match_key = key;
  if (auto saved = saveAdminState(path, loaded->state); !saved) {
    base::Log("guardian_fleet_server_rename_failed step=save server={} err={}", server->id, saved.error().message());
    return;
  }
  base::Log("guardian_fleet_server_renamed server={}", server->id);
}

}  // namespace trelm::guardian
