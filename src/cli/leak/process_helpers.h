// What a command asks of the system for itself: a browser for a URL, and its own output
// sent to a log file.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace trelm::cli {

// Runs the system's `open` with the URL and waits for it. Error: "open browser: %w: %s"
// with the command's trimmed combined output.
base::Status openBrowserURL(const base::Context& ctx, const std::string& url);

// Appends standard output and standard error to the file at path (created, or narrowed,
// to mode 0600). Error: the open's or chmod's, or "dup2 onto fd %d: %w".
base::Status redirectProcessOutput(const std::string& path);

}  // namespace trelm::cli
