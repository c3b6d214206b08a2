// The run's control phase: the values the control socket needs, taken from what the run has
// made so far, and the socket itself with its teardown steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "supervisor/control/options.h"
#include "supervisor/control/socket.h"
#include "supervisor/run/control_inputs.h"

namespace trelm::supervisor::detail {

// "router-global" or "router" in router mode, else "global" or "split".
std::string runModeName(const config::Config& config, bool global);

// The socket's options over the run's live parts; the ready hook fills the readiness record.
controlServeOptions runControlServeOptions(const runControlInputs& control, bool global);

// Opens the control socket ("the control socket did not start: %w" stops the run).
base::Result<std::shared_ptr<controlSocket>> startRunControlPhase(const runControlInputs& control,
                                                                  bool global);

}  // namespace trelm::supervisor::detail
