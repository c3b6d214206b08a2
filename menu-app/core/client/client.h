// The application's client of the Guardian's local API: one request per connection, one
// deadline per request, the answer refused unless it is a plain, fully delimited JSON reply with
// the status the endpoint expects. perform and performRaw block for up to the endpoint's
// time-out (240 s for a fleet action), so they run on worker threads (request_runner.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/client/client_error.h"
#include "core/client/endpoint.h"
#include "core/client/status.h"
#include "core/client/transport.h"

namespace trelm::menu {

using ConnectSocket = std::function<GuardianResult<int>(const GuardianDeadline&)>;

// Reads an answer's body into the record asked for.
template <typename R>
using RecordReader = std::function<base::Result<R>(std::string_view)>;

// The longest time-out a request may take: 2^31 - 1 ms, so a poll's count always fits.
inline constexpr double kGuardianLongestTimeout = 2'147'483.647;

// Connects to the Guardian's socket at `path` (the fixed path unless a test names another).
ConnectSocket connectToGuardianAt(std::string path);

// A copyable value holding no state between requests; each of its parts may be replaced.
struct GuardianClient {
  ConnectSocket connectSocket = connectToGuardianAt(std::string(kGuardianSocketPath));
  std::optional<double> overrideTimeout;
  std::function<double()> clock = systemUptime;

  static GuardianClient atSocket(std::string path);

  // The time-out a request of `endpoint` runs with.
  double timeoutFor(const GuardianEndpoint& endpoint) const;

  GuardianResult<std::string> performRaw(const GuardianEndpoint& endpoint) const;

  // The body read by `read`; a body it refuses is invalidResponse.
  template <typename R>
  GuardianResult<R> perform(const GuardianEndpoint& endpoint, const RecordReader<R>& read) const {
    std::optional<R> record;
    auto done = exchange(endpoint, [&](std::string body) {
      auto decoded = read(body);
      if (!decoded) return false;
      record = std::move(*decoded);
      return true;
    });
    if (!done) return GuardianFailure(done.error());
    return std::move(*record);
  }

  // GET /v1/status read as a GuardianStatus.
  GuardianResult<GuardianStatus> status() const;

 private:
  // One whole exchange; `take` receives the body of a good answer and says whether it decoded.
  GuardianResult<void> exchange(const GuardianEndpoint& endpoint,
                                const std::function<bool(std::string)>& take) const;
};

}  // namespace trelm::menu
