// The log lines of a problem report: the lines of several log files that fall inside a time
// window, merged by time, the newest kept within a byte budget.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/time_text.h"

namespace trelm::report {

struct LogSource {
  std::string Tag;   // "guardian", "core"
  std::string Path;
};

// Of each file at most its last 4 MiB is read, and one line longer than 1 MiB ends that
// file's reading.
inline constexpr std::size_t kTailBytes = 4 << 20;
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Lines "[tag] line", oldest first, both ends of the window included; when older lines did not
// fit, a notice of how many were left out comes first.
std::vector<std::string> LogWindow(const std::vector<LogSource>& sources, base::TimePoint from, base::TimePoint to,
                                   std::size_t max_bytes);

}  // namespace trelm::report
