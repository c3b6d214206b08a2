// The socket side of one request to the Guardian's local API: connecting to its unix socket,
// waiting for readiness, the exact request bytes, and the bounded write and read loops. Every
// call blocks its thread until it is done or the request's one deadline has passed, so these
// run on worker threads, never on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/client_error.h"

namespace trelm::menu {

inline constexpr std::string_view kGuardianSocketPath = "/var/run/trelm/guardian.sock";
inline constexpr std::size_t kGuardianReadBufferBytes = 8'192;

// Monotonic seconds: the process's default clock for deadlines.
double systemUptime();

// One absolute deadline for connecting, writing, reading and decoding.
struct GuardianDeadline {
  double deadline = 0;
  std::function<double()> now = systemUptime;

  // True as soon as now() reaches the deadline.
  bool passed() const { return now() >= deadline; }
  double timeLeft() const { return deadline - now(); }
};

struct GuardianRequestParts {
  std::string method;               // "GET" or "POST"
  std::string path;                 // the request target, query already encoded
  std::optional<std::string> body;  // none: no content headers at all

  bool operator==(const GuardianRequestParts&) const = default;
};

inline constexpr short kPollIn = 1;
inline constexpr short kPollOut = 4;

// A connected socket to `path`, in the blocking mode it was created with. A path that does not
// fit a macOS socket address (104 bytes with its NUL) is invalidResponse.
GuardianResult<int> connectToGuardian(const GuardianDeadline& deadline,
                                      std::string_view path = kGuardianSocketPath);

// Returns when a non-blocking connect in progress has completed.
GuardianResult<void> waitForGuardianConnect(int fd, const GuardianDeadline& deadline);

// Returns when the descriptor is ready for `events` (kPollIn or kPollOut).
GuardianResult<void> waitForGuardianIO(int fd, short events, const GuardianDeadline& deadline);

// The socket's receive and send time-outs, at least a millisecond.
GuardianResult<void> configureGuardianSocketTimeouts(int fd, double timeout_seconds);

// Non-blocking mode, and no signal for a write to a closed peer.
GuardianResult<void> prepareGuardianSocket(int fd);

std::string serializeGuardianRequest(const GuardianRequestParts& parts);

GuardianResult<void> writeGuardianRequest(std::string_view request, int fd,
                                          const GuardianDeadline& deadline);

// The bytes of one complete response, at most head and body limits long; a peer that closes
// early leaves what it sent, for the head and body checks to refuse.
GuardianResult<std::string> readGuardianHTTPResponse(int fd, const GuardianDeadline& deadline);

}  // namespace trelm::menu
