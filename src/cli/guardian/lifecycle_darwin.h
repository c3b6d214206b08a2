// The macOS steps behind `up` and `down`, and the small Core helpers they use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/guardian/lifecycle.h"
#include "guardian/process/runner.h"

namespace trelm::cli {

// The steps as this build has them, over the Guardian at guardian_socket and the Core at
// core_socket.
guardianLifecycleDeps defaultMacOSLifecycleDeps(const std::string& guardian_socket,
                                                const std::string& core_socket);

// A Core runner set up as the Guardian's: its executable, configuration, DNS listen address,
// process record and start-failure file.
std::shared_ptr<guardian::ExecCoreRunner> guardianCoreRunner();

// The Core the Guardian's process record names, stopped when it outlived its Guardian.
base::Status stopOrphanedCore(const base::Context& ctx);

// Asks the Core on its control socket to exit and waits up to `wait` for the socket to go
// quiet; a Core that does not answer is nothing to do.
base::Status shutdownRunningCore(const base::Context& ctx, const std::string& core_socket,
                                 base::Duration wait);

// Runs `remove` (the removal of what a killed Core left of its capture) only while no Core
// answers on its control socket: a running Core's routes are what keeps its traffic in the
// tunnel.
base::Status clearCoreResidue(const std::string& core_socket, const std::function<void()>& remove);

}  // namespace trelm::cli
