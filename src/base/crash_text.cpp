/*
 * Turns a caught exception into its message by rethrowing it, and the calling thread's stack into
 * text, at most 64 frames deep.
 */
#include "base/crash_text.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace trelm::base {

std::string ThrownValue(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

std::string CurrentStack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // backtrace_symbols returns all names in one malloc'd block, so a single free releases them; if
  // it returns null, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count),
                                                     &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += '\n';
    text += names ? names.get()[i] : "?";
  }
  return text;
}

}  // namespace trelm::base
