// What every server switch does when the running Core did not take the new server: the
// configuration names the previous server again, so that the next Core start does not use a
// server just proven bad. The servers route and the tunnel watch's automatic switch share it.
#pragma once

#include <string>

#include "base/error.h"
#include "guardian/configedit/edit_lock.h"

namespace trelm::guardian {

// The switch failed without taking effect, or was rolled back: the Core still runs the
// previous server. Any other failure leaves the Core's server unknown until its guard fires.
bool SwitchLeftPreviousServer(const base::Error& err);

enum class RestoreResult { kRestored, kChosenMeanwhile };

// Makes `previous` the current server again while the configuration still names `failed`;
// one chosen meanwhile (another name) stands. Holds the edit lock for the read and the write.
base::Result<RestoreResult> RestorePreviousServer(const std::string& config_path, ConfigEditLock& edit_lock,
                                                  const std::string& failed, const std::string& previous);

}  // namespace trelm::guardian
