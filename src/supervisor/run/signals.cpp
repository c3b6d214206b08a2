#include "supervisor/run/signals.h"

#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace trelm::supervisor::detail {
namespace {

std::atomic<int> signal_pipe_write{-1};
struct sigaction previous_int{};
struct sigaction previous_term{};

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
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
  watcher_ = std::jthread([read_fd = pipe_[0], cancel = cancel_] {
    unsigned char byte = 0;
    bool first = true;
    for (;;) {
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // released
      if (first) cancel(base::Error(base::SignalName(byte) + " signal received"));
      first = false;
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
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  signal_pipe_write.store(-1);
  ::close(pipe_[1]);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
}

}  // namespace trelm::supervisor::detail
