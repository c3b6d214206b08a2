// What a command must undo even when it is interrupted or terminated: an ssh control folder
// and its masters would otherwise outlive it.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>

#include "base/thread.h"

namespace trelm::cli {

// While it lives, SIGINT, SIGTERM and SIGHUP run `cleanup` on a thread of its own and then end
// the process as that signal would have. Made before the command starts other threads, which
// take the blocked signals from it; the children a command starts get their own default
// signals, so an interrupt from the terminal still ends them.
class closeOnSignal {
 public:
  explicit closeOnSignal(std::function<void()> cleanup);
  ~closeOnSignal();
  closeOnSignal(const closeOnSignal&) = delete;
  closeOnSignal& operator=(const closeOnSignal&) = delete;

 private:
  void waitForSignal();

  std::function<void()> cleanup_;
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<bool> finished_{false};
  base::Thread waiter_;
};

}  // namespace trelm::cli
