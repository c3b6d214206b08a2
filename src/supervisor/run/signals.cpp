#include "supervisor/run/signals.h"

#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

namespace trelm::supervisor::detail {
namespace {

// A closed terminal or a dropped SSH session (SIGHUP) and a quit from the keyboard (SIGQUIT)
// must restore the machine like SIGTERM does: a remote test is exactly when the terminal goes
// away, and the default action would leave the routes and the proxy core behind.
constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> signal_pipe_write{-1};
std::array<struct sigaction, kStopSignals.size()> previous_actions{};

void onSignal(int signo) {
  const int saved = errno;
  const int fd = signal_pipe_write.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

signalContext::signalContext(const base::Context& parent)
    : signalContext(base::WithCancel(parent)) {}

signalContext::signalContext(base::CancelableContext cancelable)
    : ctx_(std::move(cancelable.ctx)), cancel_(std::move(cancelable.cancel)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write.store(pipe_[1]);
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &action, &previous_actions[i]);
  }
  watcher_ = base::Thread(base::ThreadName{"signals"}, [this, read_fd = pipe_[0], cancel = cancel_] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // released
      int none = 0;
      if (received_.compare_exchange_strong(none, byte)) {
        cancel(base::Error(base::SignalName(byte) + " signal received"));
      }
    }
  });
}

signalContext::~signalContext() {
  release();
  cancel_();
}

void signalContext::release() {
  if (released_) return;
  released_ = true;
  if (pipe_[1] < 0) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &previous_actions[i], nullptr);
  }
  signal_pipe_write.store(-1);
  ::close(pipe_[1]);
  if (watcher_.Joinable()) watcher_.Join();
  ::close(pipe_[0]);
}

}  // namespace trelm::supervisor::detail
