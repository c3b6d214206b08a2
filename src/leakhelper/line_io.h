// Line framing on a stream socket for both ends of the helper protocol: bounded reads of
// one line at a time and whole writes of one line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::leakhelper {

class LineReader {
 public:
  // Reads `fd` (not owned) in large chunks; a line may be at most `max_line`
  // bytes without its line feed.
  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line without its line feed; nothing at the end of the stream. A read failure or
  // a line over the limit is an error; a last line without a line feed counts as a line.
  base::Result<std::optional<std::string>> Next();

 private:
  int fd_;
  std::size_t max_line_;
  std::vector<char> chunk_;  // what one read fills, taken on the first read
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ already known to hold no line feed
  bool ended_ = false;
};

// Writes all of `line`, retrying short writes; never raises SIGPIPE.
base::Status WriteAll(int fd, std::string_view line);

}  // namespace trelm::leakhelper
