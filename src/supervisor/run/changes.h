// The run's change path: the mutation engine that puts every change of the running Core under
// the dead-man guard, and the live mutator that turns a change into its apply and undo over
// the run's swappers and capture routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "confirm/engine.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/run/capture_phase.h"
#include "supervisor/run/coordination.h"
#include "supervisor/transport/mutator.h"

namespace trelm::supervisor::detail {

// The Core's engine (240 s window unless `window` is above zero, no-op snapshots, every
// deadline undo logged) with its "mutation-engine" ticker running until ctx ends, while a
// change is armed.
std::shared_ptr<confirm::Engine> startRunMutationEngine(const base::Context& ctx,
                                                        workerRegistry& workers,
                                                        base::Duration window = {});

// The live mutator over the run's swappers, re-capturing through the platform with the
// capture record's TUN handle, bypass store and route readiness, and the user's bypass list.
// It keeps the swappers alive for as long as it lives.
std::shared_ptr<liveMutator> newRunMutator(const DarwinPlatform& platform,
                                           std::shared_ptr<runTransports> transports,
                                           const captureRecord& capture,
                                           std::vector<std::string> user_bypass);

}  // namespace trelm::supervisor::detail
