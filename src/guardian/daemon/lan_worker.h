// The LAN API of router mode as a daemon worker: built once at start from the configuration
// the daemon reads, over the Manager's status and controls and the Core's live facts; a
// Guardian that is not in router mode gets a worker that does nothing.
#pragma once

#include "guardian/daemon/lifecycle.h"

namespace trelm::guardian {

DaemonWorker LanAPIWorker(const WorkerParams& params);

}  // namespace trelm::guardian
