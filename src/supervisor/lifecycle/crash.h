// What a contained crash reports: the crash value and the stack of the thread that caught it.
#pragma once

#include <exception>
#include <string>

namespace trelm::supervisor::detail {

// The text of a thrown value: an exception's what(), else a fixed description.
std::string crashValue(const std::exception_ptr& crash);

// The calling thread's stack, one frame a line.
std::string currentStack();

}  // namespace trelm::supervisor::detail
