/*
 * Carries one HTTP exchange over a unix stream socket, with each wait measured against a single
 * absolute deadline. A caller connects, prepares the descriptor, writes the serialized request and
 * then reads the response; connecting hands the socket back in its original mode, so the preparing
 * step is what makes the write and read loops non-blocking. Both loops go back to polling when the
 * descriptor isn't ready. Failures travel as values: a native errno becomes a macOS number, and a
 * passed deadline becomes the time-out even when the last call succeeded.
 */
#include "core/client/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/unique_fd.h"
#include "core/client/response_head.h"
#include "platform/mac_numbers.h"

namespace trelm::menu {
namespace {

// Error numbers leave here in macOS numbering, so a refused connection is reported as 61 whatever
// value the platform itself uses.
std::unexpected<GuardianClientError> SocketFailure(int native_errno) {
  return GuardianFailure(GuardianClientError::socket(platform::MacErrno(native_errno)));
}

std::unexpected<GuardianClientError> TimedOut() {
  return GuardianFailure(GuardianClientError::timedOut());
}

// The time left in whole milliseconds, rounded up and at least one.
int PollMilliseconds(double left) {
  // Rounding up matters because a poll of 0 ms returns at once and would be taken for the
  // time-out: 0.0004 s left becomes 1 ms, 0.0123 s becomes 13 ms. The clamp also keeps the
  // conversion to int in range.
  const double ms = std::ceil(left * 1000.0);
  return static_cast<int>(std::clamp(ms, 1.0, static_cast<double>(INT_MAX)));
}

// Polls `fd` for `events` until it is ready; a poll that ends with nothing ready is the
// time-out, as is a deadline reached before a poll.
GuardianResult<void> PollUntilReady(int fd, short events, const GuardianDeadline& deadline) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal resumes with only the time that
    // remains.
    const double left = deadline.timeLeft();
    if (left <= 0) return TimedOut();
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, PollMilliseconds(left));
    if (ready == 0) return TimedOut();
    // An error or hang-up on the descriptor also counts as ready; the send, read or getsockopt
    // that follows is what reports it.
    if (ready > 0) return {};
    if (errno != EINTR) return SocketFailure(errno);
  }
}

GuardianResult<int> FileStatusFlags(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return SocketFailure(errno);
  return flags;
}

GuardianResult<void> SetFileStatusFlags(int fd, int flags) {
  if (::fcntl(fd, F_SETFL, flags) < 0) return SocketFailure(errno);
  return {};
}

ssize_t SendSome(int fd, std::string_view bytes) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
  // Without the flag, a write to a closed peer raises no signal only if SO_NOSIGPIPE was set,
  // which prepareGuardianSocket does where it exists.
  return ::send(fd, bytes.data(), bytes.size(), 0);
#endif
}

bool TryAgain(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

// Keeps the response's storage within the response limit instead of doubling past it.
void MakeRoom(std::string& response, std::size_t more) {
  const std::size_t needed = response.size() + more;
  if (needed <= response.capacity()) return;
  // The caller has already checked that `needed` is within the limit, so the cap never asks for
  // less than is needed. With capacity 8,192 and 8,193 bytes needed, 16,384 are requested, or the
  // limit if that is smaller.
  response.reserve(std::min(std::max(needed, 2 * response.capacity()), kGuardianMaxResponseBytes));
}

}  // namespace

double systemUptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

GuardianResult<int> connectToGuardian(const GuardianDeadline& deadline, std::string_view path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0) return SocketFailure(errno);

  // An embedded NUL is refused because a file path ends at its first NUL, so the address would
  // name another socket.
  if (path.size() + 1 > platform::kMacUnixPathBytes ||
      path.find('\0') != std::string_view::npos) {
    return GuardianFailure(GuardianClientError::invalidResponse());
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  auto flags = FileStatusFlags(fd.get());
  if (!flags) return GuardianFailure(flags.error());
  // A blocking connect could outlast the deadline; the saved flags go back on once it has
  // completed.
  if (auto set = SetFileStatusFlags(fd.get(), *flags | O_NONBLOCK); !set) {
    return GuardianFailure(set.error());
  }
  if (deadline.passed()) return TimedOut();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_length) < 0) {
    if (errno != EINPROGRESS) return SocketFailure(errno);
    if (auto connected = waitForGuardianConnect(fd.get(), deadline); !connected) {
      return GuardianFailure(connected.error());
    }
  }
  if (deadline.passed()) return TimedOut();
  if (auto set = SetFileStatusFlags(fd.get(), *flags); !set) return GuardianFailure(set.error());
  // Ownership passes to the caller, who must close it; on every earlier return the UniqueFd closes
  // the socket.
  return fd.Release();
}

GuardianResult<void> waitForGuardianConnect(int fd, const GuardianDeadline& deadline) {
  if (auto ready = PollUntilReady(fd, POLLOUT, deadline); !ready) return ready;
  int pending = 0;
  socklen_t length = sizeof pending;
  // Writable only means the connect has ended, well or badly; SO_ERROR holds its outcome, and zero
  // means connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) return SocketFailure(errno);
  if (pending != 0) return SocketFailure(pending);
  return {};
}

GuardianResult<void> waitForGuardianIO(int fd, short events, const GuardianDeadline& deadline) {
  const short native_events = static_cast<short>(((events & kPollIn) ? POLLIN : 0) |
                                                 ((events & kPollOut) ? POLLOUT : 0));
  if (auto ready = PollUntilReady(fd, native_events, deadline); !ready) return ready;
  if (deadline.passed()) return TimedOut();
  return {};
}

GuardianResult<void> configureGuardianSocketTimeouts(int fd, double timeout_seconds) {
  // A zero timeval would mean no time-out at all, hence the floor. 2.5 s splits into 2 s and
  // 500,000 µs.
  const double timeout = std::max(timeout_seconds, 0.001);
  const double whole = std::trunc(timeout);
  timeval value{.tv_sec = static_cast<time_t>(whole),
                .tv_usec = static_cast<suseconds_t>((timeout - whole) * 1'000'000.0)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) < 0) {
    return SocketFailure(errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) < 0) {
    return SocketFailure(errno);
  }
  return {};
}

GuardianResult<void> prepareGuardianSocket(int fd) {
  auto flags = FileStatusFlags(fd);
  if (!flags) return GuardianFailure(flags.error());
  if (auto set = SetFileStatusFlags(fd, *flags | O_NONBLOCK); !set) return set;
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) < 0) return SocketFailure(errno);
#endif
  return {};
}

std::string serializeGuardianRequest(const GuardianRequestParts& parts) {
  std::string out = parts.method + " " + parts.path + " HTTP/1.1\r\n";
  out += "Host: local\r\n";
  out += "Accept: application/json\r\n";
  out += "Connection: close\r\n";
  // An empty body still gets both content headers, with length 0; the length counts bytes, not
  // characters.
  if (parts.body) {
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(parts.body->size()) + "\r\n";
  }
  out += "\r\n";
  if (parts.body) out += *parts.body;
  return out;
}

GuardianResult<void> writeGuardianRequest(std::string_view request, int fd,
                                          const GuardianDeadline& deadline) {
  std::size_t written = 0;
  while (written < request.size()) {
    if (auto ready = waitForGuardianIO(fd, kPollOut, deadline); !ready) return ready;
    ssize_t sent = 0;
    for (;;) {
      if (deadline.passed()) return TimedOut();
      sent = SendSome(fd, request.substr(written));
      if (sent > 0) break;
      if (sent == 0 || !TryAgain(errno)) return SocketFailure(errno);
      if (auto ready = waitForGuardianIO(fd, kPollOut, deadline); !ready) return ready;
    }
    written += static_cast<std::size_t>(sent);
    if (deadline.passed()) return TimedOut();
  }
  return {};
}

GuardianResult<std::string> readGuardianHTTPResponse(int fd, const GuardianDeadline& deadline) {
  std::string response;
  char chunk[kGuardianReadBufferBytes];
  if (auto ready = waitForGuardianIO(fd, kPollIn, deadline); !ready) {
    return GuardianFailure(ready.error());
  }
  for (;;) {
    if (deadline.passed()) return TimedOut();
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) {
      if (deadline.passed()) return TimedOut();
      return response;
    }
    if (got < 0) {
      if (!TryAgain(errno)) return SocketFailure(errno);
      if (auto ready = waitForGuardianIO(fd, kPollIn, deadline); !ready) {
        return GuardianFailure(ready.error());
      }
      continue;
    }
    const auto size = static_cast<std::size_t>(got);
    // Checked before appending, so the text never grows past the limit and MakeRoom can rely on
    // that.
    if (response.size() + size > kGuardianMaxResponseBytes) {
      return GuardianFailure(GuardianClientError::responseTooLarge());
    }
    MakeRoom(response, size);
    response.append(chunk, size);
    if (deadline.passed()) return TimedOut();
    if (response.size() >= kGuardianMaxHeadBytes && response.find("\r\n\r\n") == std::string::npos) {
      return GuardianFailure(GuardianClientError::responseTooLarge());
    }
    auto complete = completeGuardianResponseLength(response);
    if (!complete) return GuardianFailure(complete.error());
    if (!*complete) {
      if (auto ready = waitForGuardianIO(fd, kPollIn, deadline); !ready) {
        return GuardianFailure(ready.error());
      }
      continue;
    }
    // Bytes beyond the declared end are refused: 90 received for a response that ends at 85 is
    // invalidResponse. An exact match returns at once, without waiting for the peer to close.
    if (response.size() != **complete) {
      return GuardianFailure(GuardianClientError::invalidResponse());
    }
    if (deadline.passed()) return TimedOut();
    return response;
  }
}

}  // namespace trelm::menu
