// The Core's signal context: it ends on the first SIGINT, SIGTERM, SIGHUP or SIGQUIT, with the
// signal named in its cause; until it is released, further signals are absorbed so they cannot
// cut the restore short.
#pragma once

#include <atomic>

#include "base/context.h"
#include "base/thread.h"

namespace trelm::supervisor::detail {

class signalContext {
 public:
  // One at a time per process.
  explicit signalContext(const base::Context& parent);
  // Releases the subscription.
  ~signalContext();
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // The first stop signal received, or 0.
  int received() const { return received_.load(); }
  // Waits for `waited` to end while the calling thread serves the signals, so that no thread
  // of its own waits for them meanwhile (a Core at rest); then one does again.
  void waitDone(const base::Context& waited);
  // Puts the previous signal dispositions back; later calls do nothing.
  void release();

 private:
  explicit signalContext(base::CancelableContext cancelable);
  void startWatcher();
  // Ends the watcher thread; signals that arrive meanwhile wait in the pipe.
  void stopWatcher();
  // Reads one signal's byte from the pipe; false once the pipe is closed.
  bool serveOne();

  base::Context ctx_;
  base::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  int stop_watcher_ = -1;  // an eventfd that ends the watcher thread
  std::atomic<int> received_{0};
  base::Thread watcher_;
  bool released_ = false;
};


}  // namespace trelm::supervisor::detail
