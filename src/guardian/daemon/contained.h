// A background task of the Guardian whose crash must not end the process: a thrown value is
// caught at the task's boundary and logged as one event, "<name> recovered=<value>", followed
// by the stack of the thread that caught it.
#pragma once

#include <functional>
#include <string_view>

namespace trelm::guardian {

// Runs fn; true when it returned, false when it threw (and the event was logged).
bool RunContained(std::string_view event, const std::function<void()>& fn);

}  // namespace trelm::guardian
