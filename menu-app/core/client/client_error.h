// Every way a request to the Guardian can fail, as one value: a socket call that failed (or
// the request's deadline passing), a refusal by the Guardian, or an answer the client would
// not accept. The user's sentence for each is built from these fields by the texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::menu {

enum class GuardianClientErrorKind { socket, status, invalidResponse, responseTooLarge, contentType };

// ETIMEDOUT as macOS numbers it: what a request whose deadline passed carries.
inline constexpr std::int32_t kGuardianTimedOut = 60;

struct GuardianClientError {
  GuardianClientErrorKind kind = GuardianClientErrorKind::invalidResponse;
  // socket: the system error number, in macOS numbering.
  std::int32_t errorNumber = 0;
  // status: the HTTP status the Guardian answered, and the code of its failure body (none
  // when the body had none, or an empty one, or could not be read).
  int httpStatus = 0;
  std::optional<std::string> code;

  static GuardianClientError socket(std::int32_t error_number);
  static GuardianClientError timedOut() { return socket(kGuardianTimedOut); }
  static GuardianClientError status(int http_status, std::optional<std::string> failure_code);
  static GuardianClientError invalidResponse();
  static GuardianClientError responseTooLarge();
  static GuardianClientError contentType();

  bool operator==(const GuardianClientError&) const = default;
};

template <typename T>
using GuardianResult = std::expected<T, GuardianClientError>;

inline std::unexpected<GuardianClientError> GuardianFailure(GuardianClientError error) {
  return std::unexpected<GuardianClientError>(std::move(error));
}

// The machine code of a refused answer's body: none unless the body is exactly
// `content_length` bytes of a JSON object whose "code" and "error" members, when present, are
// texts, and "code" is not empty.
std::optional<std::string> guardianFailureCode(std::string_view body, std::int64_t content_length);

// "socket 60", "status 409 code=rules_covered_by_proxy", "invalidResponse": for logs and tests.
std::string DebugText(const GuardianClientError& error);

}  // namespace trelm::menu
