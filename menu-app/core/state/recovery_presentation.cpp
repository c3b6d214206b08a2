/*
 * Turns a recovery snapshot into a title, a tone and a reason line, and decides whether a snapshot
 * from the status should be shown at all. The words for stages and error codes go through small
 * tables with a fallback, so an unlisted word still gives readable text. The visibility functions
 * work apart from the wording: passiveStatusRecovery adds the protection state's veto to the
 * filter of visibleStatusRecovery.
 */
#include "core/state/recovery_presentation.h"

#include <string_view>

#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

struct wordFor {
  std::string_view word;
  std::string_view text;
};

// A missing word and an unmatched one both end in the fallback; the result is localized either
// way.
std::string lookUp(const std::optional<std::string>& word, std::span<const wordFor> table,
                   std::string_view otherwise) {
  if (word) {
    for (const auto& row : table) {
      if (*word == row.word) return localized(row.text);
    }
  }
  return localized(otherwise);
}

}  // namespace

std::string recoveryStageReason(const std::string& stage) {
  static constexpr wordFor kStages[] = {
      {"queued", "Waiting for trelm to start"},
      {"observe", "Checking network path"},
      {"validate_capture", "Validating protected path"},
      {"rebind_underlay", "Rebinding network path"},
      {"transport_health", "Checking protected transport"},
      {"commit", "Applying protected path"},
      {"verify", "Verifying protection"},
  };
  return lookUp(stage, kStages, "Reconnecting protected path");
}

bool recoveryLooksLikeCaptiveNetwork(const RecoverySnapshot& snapshot) {
  return snapshot.reason == "underlay_changed" && snapshot.lastErrorCode == "transport_unavailable";
}

std::string recoveryFailureReason(const RecoverySnapshot& snapshot) {
  // Must come before the table, which would turn the same code into "Protected transport
  // unavailable".
  if (recoveryLooksLikeCaptiveNetwork(snapshot)) {
    return localized("Can't reach the server — cafés and hotels often need sign-in first");
  }
  static constexpr wordFor kCodes[] = {
      {"capture_invalid", "Protected path changed"},
      {"capture_missing", "Protected path unavailable"},
      {"network_unavailable", "Network unavailable"},
      {"recovery_canceled", "Recovery canceled"},
      {"recovery_unavailable", "Recovery unavailable"},
      {"recovery_replaced", "Recovery was replaced"},
      {"transport_unavailable", "Protected transport unavailable"},
      {"underlay_rebind_failed", "Could not rebind network path"},
      {"underlay_unavailable", "Network path unavailable"},
      {"verification_failed", "Protection verification failed"},
  };
  return lookUp(snapshot.lastErrorCode, kCodes, "Recovery failed");
}

RecoveryPresentation recoveryPresentation(const RecoverySnapshot& snapshot) {
  const std::string& state = snapshot.state;
  if (state == "accepted" || state == "running") {
    return {localized("Reconnecting"), RecoveryTone::inProgress,
            recoveryStageReason(snapshot.stage)};
  }
  if (state == "succeeded") return {localized("Reconnected"), RecoveryTone::done, std::nullopt};
  if (state == "failed" || state == "blocked") {
    // The title follows the reason, not the state: a "blocked" snapshot with reason "manual" reads
    // Reconnect Failed.
    return {localized(snapshot.reason == "underlay_changed" ? "Blocked" : "Reconnect Failed"),
            RecoveryTone::failed, recoveryFailureReason(snapshot)};
  }
  // An unknown state counts as still in progress and is named in the text, e.g. "Unrecognized
  // recovery state (strange)".
  return {localized("Recovery"), RecoveryTone::inProgress,
          localized("Unrecognized recovery state ({0})", {state})};
}

std::optional<RecoverySnapshot> visibleStatusRecovery(const std::optional<RecoverySnapshot>& s) {
  // Failed, blocked and unknown states pass this filter, so they stay visible.
  if (!s || s->state == "idle" || s->state == "ignored" || s->state == "succeeded") {
    return std::nullopt;
  }
  return s;
}

std::optional<RecoverySnapshot> passiveStatusRecovery(
    const std::optional<std::string>& protectionState, const std::optional<RecoverySnapshot>& s) {
  // A missing protectionState equals neither word, so it leaves the decision to the plain filter.
  if (protectionState == "blocked" || protectionState == "needs_attention") return std::nullopt;
  return visibleStatusRecovery(s);
}

}  // namespace trelm::menu
