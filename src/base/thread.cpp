#include "base/thread.h"

#include <pthread.h>

#include <string>

namespace trelm::base {

void Thread::SetName(ThreadName name) {
  constexpr std::size_t kKernelNameChars = 15;
  const std::string text(name.text.substr(0, kKernelNameChars));
  // A name is for people reading a profile: a thread that could not take it runs the same.
  (void)::pthread_setname_np(thread_.native_handle(), text.c_str());
}

}  // namespace trelm::base
