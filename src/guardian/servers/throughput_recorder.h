// The daemon's throughput recorder: once per reconcile round it reads the Core's status report
// and, when the report's peak belongs to exactly one configured server, records that peak in
// the throughput history.
#pragma once

#include <functional>
#include <string>

#include "guardian/servers/live_core.h"

namespace trelm::guardian {

void RecordCoreThroughput(const std::string& config_path, const std::string& history_path,
                          const CoreStatusReader& status);

std::function<void()> ThroughputRecorder(std::string config_path, std::string history_path, CoreStatusReader status);

}  // namespace trelm::guardian
