#include "cli/shared/signal_context.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "base/thread.h"

namespace trelm::cli {

// SIGINT, SIGTERM and the ones in `also` end the context while the body runs; all stay caught
// until it returns, so a second signal during the shutdown does not kill the process. The
// waiter itself ends on a SIGTERM sent to it once the body is done.
base::Status runUntilSignalled(const base::Context& parent,
                               const std::function<base::Status(const base::Context&)>& body,
                               std::initializer_list<int> also) {
  auto [ctx, cancel] = base::WithCancel(parent);
  sigset_t signals;
  sigemptyset(&signals);
  for (int stop : {SIGINT, SIGTERM}) sigaddset(&signals, stop);
  for (int stop : also) sigaddset(&signals, stop);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::atomic<bool> finished{false};
  base::Thread waiter([&, cancel = cancel] {
    while (!finished) {
      int got = 0;
      sigwait(&signals, &got);
      cancel();
    }
  });
  auto result = body(ctx);
  finished = true;
  pthread_kill(waiter.NativeHandle(), SIGTERM);
  waiter.Join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  cancel();
  return result;
}

}  // namespace trelm::cli
