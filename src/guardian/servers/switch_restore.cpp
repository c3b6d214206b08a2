/*
 * Tells whether a failed switch left the Core on its previous server, and writes that server back
 * as the current one. The restore reads and writes under one hold of the edit lock, so no other
 * holder can choose a server in between.
 */
#include "guardian/servers/switch_restore.h"

#include "coreapi/server_switch.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {

bool SwitchLeftPreviousServer(const base::Error& err) {
  return base::Is(err, coreapi::ErrSwitchArmFailed) || base::Is(err, coreapi::ErrSwitchRolledBack);
}

base::Result<RestoreResult> RestorePreviousServer(const std::string& config_path, ConfigEditLock& edit_lock,
                                                  const std::string& failed, const std::string& previous) {
  auto edit = edit_lock.Hold();
  auto now = setup::ListServers(config_path);
  // A list that cannot be read ends here too, with nothing written.
  if (!now || !setup::SameServerName(now->current, failed)) return RestoreResult::kChosenMeanwhile;
  if (auto reverted = setup::SetCurrentServer(config_path, previous); !reverted) return base::Fail(reverted.error());
  return RestoreResult::kRestored;
}

}  // namespace trelm::guardian
