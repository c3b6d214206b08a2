// What a caught crash reports: the thrown value and the stack of the thread that caught it.
#pragma once

#include <exception>
#include <string>

namespace trelm::base {

// The text of a thrown value: an exception's what(), else a fixed description.
std::string ThrownValue(const std::exception_ptr& thrown);

// The calling thread's stack, one frame a line.
std::string CurrentStack();

}  // namespace trelm::base
