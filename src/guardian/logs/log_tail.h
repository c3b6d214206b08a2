// The last lines of a log file, read backwards in chunks, so a large log costs about the size
// of its last lines. Bounded in every direction: at most the asked number of lines, each cut
// to a fixed length, and a bounded scan, so a log without newlines is never read whole into
// memory. The lines handed out are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::guardian {

struct TailLimits {
  std::size_t max_line_bytes = 4096;  // a longer line keeps its start and ends in "…"
  std::size_t chunk_bytes = 65536;
};

// Lines split at "\n" (a carriage return stays in its line), trailing newlines ignored,
// oldest first. A line whose start lies before the scan's bound begins where the scan ended.
base::Result<std::vector<std::string>> TailLines(const std::string& path, int count, const TailLimits& limits = {});

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);

}  // namespace trelm::guardian
