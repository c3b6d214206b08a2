/*
 * Makes the failure values of a Guardian request, takes the machine code out of a refused answer's
 * body and prints a failure as short text. The factories set the kind and the fields that go with
 * it and leave the rest at their defaults, so failures of one kind with the same details compare
 * equal.
 */
#include "core/client/client_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace trelm::menu {

GuardianClientError GuardianClientError::socket(std::int32_t error_number) {
  return {.kind = GuardianClientErrorKind::socket, .errorNumber = error_number};
}

GuardianClientError GuardianClientError::status(int http_status,
                                                std::optional<std::string> failure_code) {
  return {.kind = GuardianClientErrorKind::status,
          .httpStatus = http_status,
          .code = std::move(failure_code)};
}

GuardianClientError GuardianClientError::invalidResponse() {
  return {.kind = GuardianClientErrorKind::invalidResponse};
}

GuardianClientError GuardianClientError::responseTooLarge() {
  return {.kind = GuardianClientErrorKind::responseTooLarge};
}

GuardianClientError GuardianClientError::contentType() {
  return {.kind = GuardianClientErrorKind::contentType};
}

std::optional<std::string> guardianFailureCode(std::string_view body, std::int64_t content_length) {
  // A negative length is refused before the cast, which would turn it into a huge unsigned number.
  if (content_length < 0 || body.size() != static_cast<std::uint64_t>(content_length)) {
    return std::nullopt;
  }
  auto tree = base::json::Parse(body);
  if (!tree || !tree->is_object()) return std::nullopt;
  // Absent and null both pass here, but {"error":5,"code":"x"} gives no code at all.
  const auto text_or_absent = [&](const char* key) {
    const auto found = tree->find(key);
    return found == tree->end() || found->is_null() || found->is_string();
  };
  if (!text_or_absent("error") || !text_or_absent("code")) return std::nullopt;
  const auto code = tree->find("code");
  // A null code passed the check above, and get would throw on it.
  if (code == tree->end() || !code->is_string()) return std::nullopt;
  std::string text = code->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string DebugText(const GuardianClientError& error) {
  switch (error.kind) {
    case GuardianClientErrorKind::socket:
      return fmt::format("socket {}", error.errorNumber);
    case GuardianClientErrorKind::status:
      return error.code ? fmt::format("status {} code={}", error.httpStatus, *error.code)
                        : fmt::format("status {}", error.httpStatus);
    case GuardianClientErrorKind::invalidResponse:
      return "invalidResponse";
    case GuardianClientErrorKind::responseTooLarge:
      return "responseTooLarge";
    case GuardianClientErrorKind::contentType:
      return "contentType";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return "unknown";
}

}  // namespace trelm::menu
