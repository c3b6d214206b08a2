// JSON syntax checking with the error texts of the reference encoder's scanner
// ("invalid character 'x' after top-level value", "unexpected end of JSON input").
#pragma once

#include <string_view>

#include "base/error.h"

namespace trelm::base::json {

// Ok when text is exactly one JSON value, optionally surrounded by whitespace.
Status CheckSyntax(std::string_view text);

}  // namespace trelm::base::json
