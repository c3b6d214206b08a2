/*
 * Turns a socket's byte stream into lines and sends whole lines back. Next looks through the bytes
 * it already holds before it reads more, so lines that arrived together come out one per call;
 * what follows a line feed waits in pending_ for the next call.
 */
#include "leakhelper/line_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/system_error.h"

namespace trelm::leakhelper {
namespace {

// A full capture's answer is one line of 10 MB: small reads would take thousands of calls.
constexpr std::size_t kReadChunk = 64 << 10;

}  // namespace

base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    const std::size_t feed = pending_.find('\n', scanned_);
    const std::size_t line_bytes = feed == std::string::npos ? pending_.size() : feed;
    // Checked whether or not a line feed was found, so an endless line is refused once it passes
    // the limit; exactly max_line_ bytes still pass.
    if (line_bytes > max_line_) {
      return base::Fail(base::Error(fmt::format("a line is longer than {} bytes", max_line_)));
    }
    if (feed != std::string::npos) {
      scanned_ = 0;
      if (feed + 1 == pending_.size()) {
        // The usual case, a line that ends what was read: handed over without a copy.
        std::string line = std::move(pending_);
        pending_.clear();
        line.pop_back();
        return line;
      }
      std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      return line;
    }
    // The next search starts at the first new byte; otherwise a long line would be searched from
    // its start after every read.
    scanned_ = pending_.size();
    if (ended_) {
      if (pending_.empty()) return std::optional<std::string>();
      std::string last = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return last;
    }
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    if (got == 0) {
      // One more round hands out a last line that has no line feed.
      ended_ = true;
      continue;
    }
    pending_.append(chunk_.data(), static_cast<std::size_t>(got));
  }
}

base::Status WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(sent));
  }
  return base::Ok();
}

}  // namespace trelm::leakhelper
