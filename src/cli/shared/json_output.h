// The one JSON writer behind every machine-readable output of the command line.
#pragma once

#include <cstdio>
#include <ostream>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::cli {

// The value indented by two spaces per level, "<", ">" and "&" as they are, and one newline
// after it. The value is encoded whole before anything is written.
base::Status writeJSON(std::FILE* out, const base::json::Value& value);
base::Status writeJSON(std::ostream& out, const base::json::Value& value);

}  // namespace trelm::cli
