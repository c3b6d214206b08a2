// The incident reporter as the Guardian runs it: options from the configuration, the
// installation identifier, the Manager's state through the cell, the Guardian's own doctor and
// the window of its and the Core's logs.
#pragma once

#include <memory>

#include "guardian/daemon/lifecycle.h"

namespace trelm::guardian {

// Null when the configuration turns reports off: nothing is recorded and no loop runs.
std::shared_ptr<ReporterWorker> NewLiveReporter(const ReporterParams& params);

}  // namespace trelm::guardian
