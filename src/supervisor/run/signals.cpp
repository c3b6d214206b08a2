#include "supervisor/run/signals.h"

#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Waits until `fd` is readable (true) or `stop` is (false).
bool waitReadable(int fd, int stop) {
  std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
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
  stop_watcher_ = ::eventfd(0, EFD_CLOEXEC);
  startWatcher();
}

void signalContext::startWatcher() {
  watcher_ = base::Thread(base::ThreadName{"signals"}, [this] {
    while (waitReadable(pipe_[0], stop_watcher_) && serveOne()) {
    }
  });
}

void signalContext::stopWatcher() {
  if (!watcher_.Joinable()) return;
  const std::uint64_t one = 1;
  (void)::write(stop_watcher_, &one, sizeof one);
  watcher_.Join();
  std::uint64_t count = 0;
  (void)::read(stop_watcher_, &count, sizeof count);
}

bool signalContext::serveOne() {
  unsigned char byte = 0;
  ssize_t got;
  while ((got = ::read(pipe_[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return false;  // released
  int none = 0;
  if (received_.compare_exchange_strong(none, byte)) {
    cancel_(base::Error(base::SignalName(byte) + " signal received"));
  }
  return true;
}

void signalContext::waitDone(const base::Context& waited) {
  if (pipe_[1] < 0 || stop_watcher_ < 0) {
    waited.WaitDone();
    return;
  }
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    waited.WaitDone();
    return;
  }
  stopWatcher();
  {
    const base::DoneRegistration wake = waited.OnDone([done] {
      const std::uint64_t one = 1;
      (void)::write(done, &one, sizeof one);
    });
    while (waitReadable(pipe_[0], done) && serveOne()) {
    }
    // Only a failed poll ends the loop early; the wait goes on without serving.
    waited.WaitDone();
  }
  ::close(done);
  startWatcher();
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
  if (stop_watcher_ >= 0) ::close(stop_watcher_);
}

}  // namespace trelm::supervisor::detail
