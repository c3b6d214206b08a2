#include "guardian/logs/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/defer.h"
#include "base/system_error.h"
#include "base/utf8.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kCutMark = "\xE2\x80\xA6";

base::Status ReadAt(int fd, const std::string& path, char* out, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (got == 0) break;  // the file shrank: a short read at its end is no error
    done += static_cast<std::size_t>(got);
  }
  std::fill(out + done, out + length, '\n');
  return base::Ok();
}

// The line's bytes from start, cut to the limit at a character boundary.
base::Result<std::string> ReadLine(int fd, const std::string& path, off_t start, off_t stop,
                                   const TailLimits& limits) {
  const auto length = static_cast<std::size_t>(stop - start);
  const bool cut = length > limits.max_line_bytes;
  std::string bytes(cut ? limits.max_line_bytes : length, '\0');
  if (auto read = ReadAt(fd, path, bytes.data(), bytes.size(), start); !read) return base::Fail(read.error());
  std::erase(bytes, '\n');  // only where the file shrank under the reader
  if (!cut) return ValidUTF8(bytes);
  // A character the cut split in two goes whole.
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    const auto c = static_cast<unsigned char>(bytes[end - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (back < need) end -= back;
    break;
  }
  return ValidUTF8(std::string_view(bytes).substr(0, end)) + std::string(kCutMark);
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = base::DecodeRune(text.substr(i));
    if (!decoded) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, decoded->width));
      i += decoded->width;
    }
  }
  return out;
}

base::Result<std::vector<std::string>> TailLines(const std::string& path, int count, const TailLimits& limits) {
  if (count <= 0) return std::vector<std::string>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::Fail(base::PathError("stat", path, errno));

  const auto wanted = static_cast<std::size_t>(count);
  // Enough for every wanted line at its full kept length, and one chunk more.
  const auto scan_bound = static_cast<off_t>(wanted * (limits.max_line_bytes + 1) + limits.chunk_bytes);
  off_t end = info.st_size;    // after the last byte that is no trailing newline
  bool in_trailing = true;
  std::vector<off_t> newlines;  // newest first
  off_t offset = info.st_size;
  std::string chunk;
  while (offset > 0 && newlines.size() < wanted && info.st_size - offset < scan_bound) {
    const auto length = static_cast<std::size_t>(std::min<off_t>(offset, static_cast<off_t>(limits.chunk_bytes)));
    offset -= static_cast<off_t>(length);
    chunk.assign(length, '\0');
    if (auto read = ReadAt(fd, path, chunk.data(), length, offset); !read) return base::Fail(read.error());
    for (std::size_t i = length; i-- > 0 && newlines.size() < wanted;) {
      if (chunk[i] != '\n') {
        in_trailing = false;
        continue;
      }
      const off_t at = offset + static_cast<off_t>(i);
      if (in_trailing) {
        end = at;
      } else {
        newlines.push_back(at);
      }
    }
  }
  if (in_trailing) return std::vector<std::string>{};

  std::vector<std::pair<off_t, off_t>> spans;  // newest first
  off_t stop = end;
  for (off_t at : newlines) {
    spans.emplace_back(at + 1, stop);
    stop = at;
  }
  if (spans.size() < wanted) spans.emplace_back(offset, stop);
  std::vector<std::string> lines;
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    auto line = ReadLine(fd, path, span->first, span->second, limits);
    if (!line) return base::Fail(line.error());
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace trelm::guardian
