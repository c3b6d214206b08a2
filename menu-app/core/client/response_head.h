// The checks an answer of the Guardian passes before its body is looked at: a status line,
// headers with exactly one Content-Type of application/json and one Content-Length, no
// transfer coding, all inside fixed limits. Pure functions of the bytes received so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/client_error.h"

namespace trelm::menu {

inline constexpr std::size_t kGuardianMaxHeadBytes = 32'768;
inline constexpr std::int64_t kGuardianMaxContentLength = 1'048'576;
inline constexpr std::size_t kGuardianMaxResponseBytes =
    kGuardianMaxContentLength + kGuardianMaxHeadBytes;

struct GuardianHTTPHead {
  int statusCode = 0;             // 100 to 599
  std::int64_t contentLength = 0; // 0 to 1,048,576
  std::size_t headerLength = 0;   // where the body begins: just past the blank line

  bool operator==(const GuardianHTTPHead&) const = default;
};

GuardianResult<GuardianHTTPHead> parseGuardianHTTPHead(std::string_view response);

// The whole length of the response once its head is complete and its whole body has arrived;
// none while more bytes are needed. A head that does not pass is its error.
GuardianResult<std::optional<std::size_t>> completeGuardianResponseLength(
    std::string_view response);

// The body of an answer with the expected status; any other status is the status error with
// the failure code of its body.
GuardianResult<std::string> guardianHTTPBody(std::string_view response, int expected_status);

}  // namespace trelm::menu
