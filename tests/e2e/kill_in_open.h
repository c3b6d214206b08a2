// A process killed at an exact step: every open of one folder waits, through a fanotify
// permission event, until a judge has looked at the process that asked, and a process the
// judge picks is sent SIGKILL while the kernel still holds it inside that open, so it dies
// there with nothing after it done. Every other open goes on. Event-driven: however busy the
// machine is, the process cannot run past the open before the judge has spoken.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace trelm::e2e {

class KillInOpen {
 public:
  // Whether the process `pid`, now inside an open of the folder, is to die there.
  using Judge = std::function<bool(pid_t pid)>;

  static base::Result<std::unique_ptr<KillInOpen>> Watch(const std::string& folder, Judge judge) {
    const int events = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (events < 0) return base::Fail(base::Errorf("fanotify_init: {}", std::strerror(errno)));
    if (::fanotify_mark(events, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0) {
      const int err = errno;
      ::close(events);
      return base::Fail(base::Errorf("fanotify_mark {}: {}", folder, std::strerror(err)));
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(events);
      return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
    }
    std::unique_ptr<KillInOpen> watch(new KillInOpen(events, stop[0], stop[1], std::move(judge)));
    watch->thread_ = std::thread([raw = watch.get()] { raw->answerEach(); });
    return watch;
  }

  ~KillInOpen() {
    ::close(stop_write_);
    thread_.join();
    ::close(stop_read_);
    // Closing the group lets every open still waiting go on.
    ::close(events_);
  }
  KillInOpen(const KillInOpen&) = delete;
  KillInOpen& operator=(const KillInOpen&) = delete;

  // The process killed, 0 until one was.
  pid_t Killed() const { return killed_; }

 private:
  KillInOpen(int events, int stop_read, int stop_write, Judge judge)
      : events_(events), stop_read_(stop_read), stop_write_(stop_write), judge_(std::move(judge)) {}

  void answerEach() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{.fd = events_, .events = POLLIN, .revents = 0},
                       {.fd = stop_read_, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(events_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A group that cannot be read lets every waiting open go on when it is closed.
      if (n <= 0) return;
      auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) answer(*event);
    }
  }

  void answer(const fanotify_event_metadata& event) {
    if (event.fd < 0) return;
    if (killed_ == 0 && judge_(event.pid) && ::kill(event.pid, SIGKILL) == 0) killed_ = event.pid;
    const fanotify_response response{.fd = event.fd, .response = FAN_ALLOW};
    (void)::write(events_, &response, sizeof response);
    ::close(event.fd);
  }

  int events_;
  int stop_read_;
  int stop_write_;
  Judge judge_;
  std::atomic<pid_t> killed_{0};
  std::thread thread_;
};

}  // namespace trelm::e2e
