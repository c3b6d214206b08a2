/*
 * Carries out one request to the Guardian per call: connect, write, read the response, check it
 * and hand the body to the caller's reader. The public calls share this one path and differ in
 * what their callback does with the body. A deadline fixed at the start is passed through the
 * steps, and the first failure ends the exchange with its error.
 */
#include "core/client/client.h"

#include <algorithm>
#include <cmath>

#include "base/unique_fd.h"
#include "core/client/response_head.h"

namespace trelm::menu {

// The returned function keeps its own copy of the path, since it is called later, once per
// exchange.
ConnectSocket connectToGuardianAt(std::string path) {
  return [path = std::move(path)](const GuardianDeadline& deadline) {
    return connectToGuardian(deadline, path);
  };
}

GuardianClient GuardianClient::atSocket(std::string path) {
  GuardianClient client;
  client.connectSocket = connectToGuardianAt(std::move(path));
  return client;
}

double GuardianClient::timeoutFor(const GuardianEndpoint& endpoint) const {
  if (!overrideTimeout) return guardianTimeout(endpoint);
  const double wanted = *overrideTimeout;
  if (!(wanted > 0)) return 0;  // zero, negative or not a number: fails at once
  return std::min(wanted, kGuardianLongestTimeout);
}

GuardianResult<void> GuardianClient::exchange(const GuardianEndpoint& endpoint,
                                              const std::function<bool(std::string)>& take) const {
  const GuardianRequestParts parts = guardianRequestParts(endpoint);
  // The deadline is a point in time, not an allowance per step: if connecting uses 1.5 s of 5 s,
  // the socket time-outs below are set from the remaining 3.5 s.
  const GuardianDeadline deadline{.deadline = clock() + timeoutFor(endpoint), .now = clock};

  auto connected = connectSocket(deadline);
  if (!connected) return GuardianFailure(connected.error());
  // From here the descriptor has an owner, so the early returns below need no close of their own.
  const base::UniqueFd fd(*connected);
  if (deadline.passed()) return GuardianFailure(GuardianClientError::timedOut());
  if (auto set = configureGuardianSocketTimeouts(fd.get(), deadline.timeLeft()); !set) return set;
  if (auto set = prepareGuardianSocket(fd.get()); !set) return set;

  if (auto written = writeGuardianRequest(serializeGuardianRequest(parts), fd.get(), deadline);
      !written) {
    return written;
  }
  auto response = readGuardianHTTPResponse(fd.get(), deadline);
  if (!response) return GuardianFailure(response.error());
  auto body = guardianHTTPBody(*response, guardianExpectedStatus(endpoint));
  if (!body) return GuardianFailure(body.error());
  if (!take(std::move(*body))) return GuardianFailure(GuardianClientError::invalidResponse());
  // Decoding counts against the deadline too. The callback may already have stored its record by
  // now, so callers must look at this result before using it.
  if (deadline.passed()) return GuardianFailure(GuardianClientError::timedOut());
  return {};
}

GuardianResult<std::string> GuardianClient::performRaw(const GuardianEndpoint& endpoint) const {
  std::string raw;
  // Accepts whatever the body holds, so no decoding error arises here; the HTTP checks in exchange
  // still apply.
  auto done = exchange(endpoint, [&](std::string body) {
    raw = std::move(body);
    return true;
  });
  if (!done) return GuardianFailure(done.error());
  return raw;
}

GuardianResult<GuardianStatus> GuardianClient::status() const {
  return perform<GuardianStatus>(GuardianEndpoint::Status{}, readGuardianStatus);
}

}  // namespace trelm::menu
