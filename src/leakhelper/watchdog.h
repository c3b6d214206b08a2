// The helper's watchdog: a second root process that holds the read end of a pipe the helper
// writes nothing to. However the helper ends, its end of the pipe closes with it, and the
// watchdog then runs the clean-up once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "leakhelper/ops.h"

namespace trelm::leakhelper {

// Lets the watchdog go: closes the helper's end of its pipe.
using ReleaseWatchdog = std::function<void()>;

// Starts `executable` with "leakcheck-helper --watchdog" on the pipe's read end. `keep_fd`,
// when not -1, is handed to the watchdog as its descriptor 3 (the helper's lock, which must
// last until the watchdog has restored).
base::Result<ReleaseWatchdog> StartWatchdog(const std::string& executable, int keep_fd = -1);

// The watchdog's body: reads `input` to its end, then restores with a limit of 30 s.
void RunWatchdog(int input, Ops& ops);

}  // namespace trelm::leakhelper
