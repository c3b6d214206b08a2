/*
 * Turns one status request and a few machine facts into the input of the menu state. loadState
 * collects the versions and flags and, if the command line is usable, passes the answer to
 * guardianObservation, which sorts it into a status, an unreadable answer or an unavailable
 * Guardian with evidence.
 */
#include "core/menu/load_state.h"

#include "core/state/client_error_text.h"

namespace trelm::menu {
namespace {

// ECONNREFUSED and ENOENT as macOS numbers them: nobody listens, or there is no socket.
constexpr std::int32_t kMacConnectionRefused = 61;
constexpr std::int32_t kMacNoSuchFile = 2;

}  // namespace

MenuGuardianObservation guardianObservation(const GuardianResult<GuardianStatus>& answer,
                                            const StoppedFacts& facts) {
  if (answer) return {MenuGuardianObservation::Status{*answer}};
  const auto& error = answer.error();
  if (error.kind != GuardianClientErrorKind::socket) return {MenuGuardianObservation::Unreadable{}};
  StoppedEvidence evidence{.serviceInstalled = facts.unitInstalled()};
  // Just these two errors prove that nobody listens. After a timeout (60) the field stays unset,
  // because the Guardian may be there but slow.
  if (error.errorNumber == kMacConnectionRefused || error.errorNumber == kMacNoSuchFile) {
    evidence.guardianListening = false;
  }
  const auto probe = facts.probeCore();
  evidence.coreSocketAnswering = probe.answering;
  evidence.coreSocketDetail = probe.detail;
  // An empty description leaves the detail unset.
  if (auto description = errorDescription(error); !description.empty()) {
    evidence.guardianDetail = std::move(description);
  }
  return {MenuGuardianObservation::Unavailable{std::move(evidence)}};
}

MenuStateInput loadState(const MenuPlatform& platform, const std::string& trelmPath,
                         const std::function<GuardianResult<GuardianStatus>()>& fetchStatus,
                         const StoppedFacts& facts, bool reconnectInFlight,
                         const std::optional<RecoverySnapshot>& recoverySnapshot) {
  MenuStateInput input{.runtimeVersion = platform.runtimeVersion(),
                       .bundleVersion = platform.bundleVersion(),
                       .cliUsable = platform.isExecutableFile(trelmPath),
                       .reconnectInFlight = reconnectInFlight,
                       .recoverySnapshot = recoverySnapshot};
  // Without a usable command line the observation keeps its default, NotRequested.
  if (input.cliUsable) input.guardian = guardianObservation(fetchStatus(), facts);
  return input;
}

}  // namespace trelm::menu
