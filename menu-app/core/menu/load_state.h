// What one refresh gathers for the menu state: the versions, whether the command line is
// usable and what the Guardian answered. Blocks (the Guardian request, the Core socket
// probe), so it runs off the main loop.
#pragma once

#include <functional>

#include "core/client/client_error.h"
#include "core/client/status.h"
#include "core/menu/menu_platform.h"
#include "core/menu/unix_socket_probe.h"
#include "core/state/menu_state.h"

namespace trelm::menu {

// The machine facts read only when the Guardian's socket did not answer.
struct StoppedFacts {
  std::function<std::optional<bool>()> unitInstalled = [] { return guardianUnitInstalled(); };
  std::function<CoreSocketProbe()> probeCore = [] { return probeCoreControlSocket(); };
};

// The Guardian's observation for the answer of GET /v1/status: a failed connection is
// unavailable with its evidence, any other failure unreadable.
MenuGuardianObservation guardianObservation(const GuardianResult<GuardianStatus>& answer,
                                            const StoppedFacts& facts);

// The whole input; `fetchStatus` is asked only when the command line is usable.
MenuStateInput loadState(const MenuPlatform& platform, const std::string& trelmPath,
                         const std::function<GuardianResult<GuardianStatus>()>& fetchStatus,
                         const StoppedFacts& facts, bool reconnectInFlight,
                         const std::optional<RecoverySnapshot>& recoverySnapshot);

}  // namespace trelm::menu
