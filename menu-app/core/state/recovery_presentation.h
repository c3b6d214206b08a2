// What the menu shows for a network path recovery, and which snapshots are worth showing.
#pragma once

#include <optional>
#include <string>

#include "core/client/status.h"

namespace trelm::menu {

enum class RecoveryTone { done, inProgress, failed };

struct RecoveryPresentation {
  std::string headline;  // localized
  RecoveryTone tone = RecoveryTone::inProgress;
  std::optional<std::string> detail;  // localized
  bool operator==(const RecoveryPresentation&) const = default;
};

RecoveryPresentation recoveryPresentation(const RecoverySnapshot& snapshot);
std::string recoveryStageReason(const std::string& stage);
std::string recoveryFailureReason(const RecoverySnapshot& snapshot);
// A new network on which the transport cannot reach the server: a sign-in page holds traffic.
bool recoveryLooksLikeCaptiveNetwork(const RecoverySnapshot& snapshot);

// None for no snapshot and for the states "idle", "ignored" and "succeeded".
std::optional<RecoverySnapshot> visibleStatusRecovery(const std::optional<RecoverySnapshot>& s);
// None beside "blocked" and "needs_attention", else as visibleStatusRecovery.
std::optional<RecoverySnapshot> passiveStatusRecovery(
    const std::optional<std::string>& protectionState, const std::optional<RecoverySnapshot>& s);

}  // namespace trelm::menu
