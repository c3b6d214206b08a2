#include "guardian/daemon/contained.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "base/log.h"

namespace trelm::guardian {
namespace {

std::string thrownValue(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

std::string currentStack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count),
                                                     &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += '\n';
    text += names ? names.get()[i] : "?";
  }
  return text;
}

}  // namespace

bool RunContained(std::string_view event, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    base::Log("{} recovered={}\n{}", event, thrownValue(std::current_exception()), currentStack());
    return false;
  }
}

}  // namespace trelm::guardian
