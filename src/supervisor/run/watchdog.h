// The forced way out of a restore that is stuck: once armed it is never disarmed, and if the
// process still lives when it fires, it logs what every thread is doing and exits with 1.
#pragma once

#include "base/duration.h"

namespace trelm::supervisor::detail {

// The budget when nothing longer is needed.
inline constexpr base::Duration kExitWatchdog = std::chrono::seconds(15);

void armExitWatchdog(base::Duration budget);

// Ends every proxy-core child and removes their configuration files, logs "⚠ shutdown timed
// out after <budget>: cleanup is stuck, forcing an exit." with the threads' state (at most
// 1 MiB), waiting at most 2 s for the log, and ends the process with status 1.
[[noreturn]] void dumpAndExit(base::Duration budget);

// What each thread of this process is doing, cut at `limit` bytes.
std::string threadDump(std::size_t limit);

}  // namespace trelm::supervisor::detail
