#include "cli/fleet/close_on_signal.h"

#include <pthread.h>

#include <utility>

namespace trelm::cli {

closeOnSignal::closeOnSignal(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
  sigemptyset(&signals_);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, stop);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  waiter_ = base::Thread([this] { waitForSignal(); });
}

closeOnSignal::~closeOnSignal() {
  finished_ = true;
  pthread_kill(waiter_.NativeHandle(), SIGTERM);
  waiter_.Join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void closeOnSignal::waitForSignal() {
  int got = 0;
  sigwait(&signals_, &got);
  if (finished_) return;
  cleanup_();
  // The signal again, now with its default action, from this thread alone: the process ends
  // as it would have without the clean-up.
  ::signal(got, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, got);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(got);
}

}  // namespace trelm::cli
