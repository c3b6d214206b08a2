#include "base/thread.h"

#include <pthread.h>

#include <string>

namespace trelm::base {

namespace {

void Name(pthread_t thread, std::string_view name) {
  constexpr std::size_t kKernelNameChars = 15;
  const std::string text(name.substr(0, kKernelNameChars));
  // A name is for people reading a profile: a thread that could not take it runs the same.
  (void)::pthread_setname_np(thread, text.c_str());
}

}  // namespace

void NameThisThread(std::string_view name) { Name(::pthread_self(), name); }

void Thread::SetName(ThreadName name) { Name(thread_.native_handle(), name.text); }

}  // namespace trelm::base
