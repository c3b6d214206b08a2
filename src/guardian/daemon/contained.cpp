/*
 * Runs a callable and turns whatever it throws, even a value not derived from std::exception, into
 * one log entry and false.
 */
#include "guardian/daemon/contained.h"

#include <exception>

#include "base/crash_text.h"
#include "base/log.h"

namespace trelm::guardian {

bool RunContained(std::string_view event, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    base::Log("{} recovered={}\n{}", event, base::ThrownValue(std::current_exception()),
              base::CurrentStack());
    return false;
  }
}

}  // namespace trelm::guardian
