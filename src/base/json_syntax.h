// JSON syntax checking with the error texts of the reference encoder's scanner
// ("invalid character 'x' after top-level value", "unexpected end of JSON input").
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace trelm::base::json {

// Deeper nesting is refused ("invalid character '[' exceeded max depth") rather than
// risking the stack of whatever walks the value afterwards.
inline constexpr std::size_t kMaxDepth = 10000;

// Ok when text is exactly one JSON value, optionally surrounded by whitespace.
Status CheckSyntax(std::string_view text, std::size_t max_depth = kMaxDepth);

// The length of the first JSON value of text, leading white space included, as a streaming
// reader takes it: whatever follows the value is not looked at. Fails as CheckSyntax does
// on the value itself, and with "unexpected end of JSON input" when the text ends inside it.
Result<std::size_t> FirstValueLength(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace trelm::base::json
