// What a command asks of the system for itself: a browser for a URL.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace trelm::cli {

// Runs the system's `open` with the URL and waits for it. Error: "open browser: %w: %s"
// with the command's trimmed combined output.
base::Status openBrowserURL(const base::Context& ctx, const std::string& url);

}  // namespace trelm::cli
