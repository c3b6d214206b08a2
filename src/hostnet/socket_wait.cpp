/*
 * Blocks on poll until a descriptor is ready, a context ends or a deadline passes. A context's end
 * is turned into a readable eventfd, so one poll call watches both sources and needs no polling
 * interval. The deadline is measured afresh on each pass, which lets an interrupted or shortened
 * wait resume with only the time still left.
 */
#include "hostnet/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "base/system_error.h"

namespace trelm::hostnet {

base::Error ContextEnded(const base::Context& ctx) {
  // A context that reports no error counts as canceled.
  const base::Error why = ctx.Err().value_or(base::Error(base::ErrCanceled));
  if (base::Is(why, base::ErrDeadlineExceeded)) return base::Error("i/o timeout").WithCause(why);
  return base::Error("operation was canceled").WithCause(why);
}

base::Status WaitReady(int fd, short events, const base::Context* ctx, Conn::Deadline deadline) {
  // The context wakes the poll through an eventfd that its end writes to.
  Socket wake;
  // Declared after `wake` so that it is destroyed first, before the socket whose descriptor number
  // the callback holds.
  base::DoneRegistration registration;
  if (ctx != nullptr) {
    if (ctx->Done()) return base::Fail(ContextEnded(*ctx));
    wake = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return base::Fail(base::Wrap(base::ErrnoError(errno), "eventfd"));
    registration = ctx->OnDone([fd = wake.fd()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    });
  }
  std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake.fd(), POLLIN, 0}};
  const nfds_t count = wake.valid() ? 2 : 1;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = base::RealClock().Until(*deadline);
      // A poll that times out leaves both revents at zero and comes round to here, where the
      // timeout is reported.
      if (left <= std::chrono::nanoseconds::zero()) return base::Fail(ErrIOTimeout);
      // Round up so the wait never ends just before the deadline.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    const int ready = ::poll(fds.data(), count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::ErrnoError(errno), "poll"));
    }
    // Checked before the socket, so when both are ready the ended context wins.
    if (count == 2 && fds[1].revents != 0 && ctx->Done()) {
      return base::Fail(ContextEnded(*ctx));
    }
    // Poll also sets error and hang-up bits that were not asked for, and these count as ready.
    if (fds[0].revents != 0) return base::Ok();
  }
}

}  // namespace trelm::hostnet
