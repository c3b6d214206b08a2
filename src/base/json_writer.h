// Writes JSON with the exact bytes of the reference encoder: struct fields in order
// or map keys sorted, its string escapes, its number forms, optional indentation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::base::json {

struct EncodeOptions {
  // Empty: compact. Otherwise each nesting level on its own line, indented by
  // `prefix` and one `indent` per level ("  " for replies and files).
  std::string indent{};
  std::string prefix{};
  // "<", ">" and "&" in strings as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // Every object's keys in byte order, whatever its own order (loose trees).
  bool sort_keys = false;
  // A line feed after the value, as a stream encoder writes each value.
  bool trailing_newline = false;
};

// Fails only for a float that is NaN or infinite ("json: unsupported value: NaN").
Result<std::string> Encode(const Value& value, const EncodeOptions& options = {});

// A finite float as a JSON number: the shortest digits that read back the same,
// plain below 1e21 and from 1e-6 up ("100", "0.1", "-0"), exponent otherwise
// ("1e+21", "1e-7").
std::string FormatFloat(double d);

// A quoted JSON string: \" \\ \b \f \n \r \t, other control bytes as \u00XX, each
// byte of invalid UTF-8 as \ufffd, U+2028 and U+2029 as \u2028 and \u2029.
std::string QuoteString(std::string_view text, bool escape_html = true);

}  // namespace trelm::base::json
