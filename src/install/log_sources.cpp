/*
 * Builds the log report in two stages: the candidate paths are examined and sorted by modification
 * time, then the tail of each is read and placed under its header. The clock is read once per
 * report and passed down, so staleness and printed ages refer to the same instant. Examining,
 * timing and reading come in as functions, which keeps sorting and rendering free of file access.
 * A file that cannot be read gets the error in its own section and the others still follow, while
 * finding no candidate fails the whole call.
 */
#include "install/log_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/system_error.h"

namespace trelm::install {
namespace {

using namespace std::chrono_literals;

// Equal to the tail window, so a line reaches this limit only by filling the window completely.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::size_t kReadChunk = 64 << 10;

wallTime modTimeOf(const struct stat& st) {
  return wallTime(std::chrono::duration_cast<wallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Result<std::string> readFrom(int fd, const std::string& path, off_t start) {
  std::string data;
  char buffer[kReadChunk];
  off_t at = start;
  while (data.size() < kClientTailWindow) {
    // The request is cut to the room left, so a file that grows while it is read cannot push the
    // data past the window.
    const std::size_t want = std::min(sizeof buffer, kClientTailWindow - data.size());
    const ssize_t n = ::pread(fd, buffer, want, at);
    // An interrupted read delivered nothing, so it is repeated at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return data;
}

// Splits the window into lines: a line feed ends one, a carriage return before it is
// dropped, a last line without a line feed counts.
base::Result<std::deque<std::string_view>> lastLines(std::string_view window, bool drop_first,
                                                     std::size_t keep) {
  // The views point into the window, so the caller's buffer has to outlive the result.
  std::deque<std::string_view> kept;
  bool first = true;
  while (!window.empty()) {
    const std::size_t end = window.find('\n');
    std::string_view line = window.substr(0, end);
    window.remove_prefix(end == std::string_view::npos ? window.size() : end + 1);
    // A line filling the whole window has no end inside it.
    if (line.size() >= kMaxLineBytes) {
      // This comes before the first-line drop, so an overlong cut line is an error and not an
      // empty tail.
      return base::Fail(base::Errorf("line longer than {} bytes", kMaxLineBytes - 1));
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(first, false) && drop_first) continue;
    kept.push_back(line);
    // With keep at 2 and lines a, b, c, the arrival of c pushes a out. With keep at 0 each line
    // leaves at once and the result is empty.
    if (kept.size() > keep) kept.pop_front();
  }
  return kept;
}

}  // namespace

std::vector<std::string> ClientLogPaths() {
  return {"/var/log/trelm-guard.log", "/var/log/trelm-guard.err.log", "/var/log/trelm.log",
          "/var/log/trelm.err.log"};
}

std::optional<wallTime> statLogFile(const std::string& path) {
  struct stat st{};
  // Any failure gives nothing, so a path that may not be examined is left out just like a missing
  // one.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return modTimeOf(st);
}

bool logSourceIsStale(wallTime mod_time, wallTime now) { return now - mod_time > 24h; }

std::vector<logSource> clientLogSources(const statFunc& stat, wallTime now) {
  std::vector<logSource> sources;
  for (const auto& path : ClientLogPaths()) {
    const auto mod_time = stat(path);
    if (!mod_time) continue;
    logSource source{.Path = path, .ModTime = *mod_time, .Stale = logSourceIsStale(*mod_time, now)};
    // The position moves forward past strictly older entries. An equal time stops it, which keeps
    // the earlier candidate ahead.
    auto at = sources.end();
    while (at != sources.begin() && source.ModTime > std::prev(at)->ModTime) --at;
    sources.insert(at, std::move(source));
  }
  return sources;
}

std::string humanAge(std::chrono::seconds age) {
  // A negative age, from a time in the future, also ends here and prints as seconds.
  if (age < 60s) return fmt::format("{}s", age.count());
  if (age < 1h) return fmt::format("{}m", std::chrono::floor<std::chrono::minutes>(age).count());
  if (age >= 24h) return fmt::format("{}天", std::chrono::floor<std::chrono::days>(age).count());
  return fmt::format("{}h", std::chrono::floor<std::chrono::hours>(age).count());
}

std::string logSourceHeader(std::string_view path, wallTime mod_time, bool stale, wallTime now) {
  // Rounding to the nearest second comes before humanAge rounds down, so 59.6s becomes 60s and
  // prints "1m". Staleness was decided on the exact time: a log 23h 59m 59.6s old prints "1天"
  // without the stale mark.
  const auto age = std::chrono::round<std::chrono::seconds>(now - mod_time);
  if (stale) {
    return fmt::format("==> {}(最后写入 {} 前 —— **陈旧**,多半不是当前实例的日志)<==", path,
                       humanAge(age));
  }
  return fmt::format("==> {}(最后写入 {} 前)<==", path, humanAge(age));
}

std::string staleOnlyNotice(const std::vector<logSource>& sources,
                            const std::set<std::string>& read) {
  bool any_fresh = false;
  bool fresh_read = false;
  bool stale_read = false;
  for (const auto& source : sources) {
    const bool was_read = read.contains(source.Path);
    if (source.Stale) {
      stale_read = stale_read || was_read;
    } else {
      any_fresh = true;
      fresh_read = fresh_read || was_read;
    }
  }
  // A list with no fresh source gets no notice; its headers already carry the stale mark. One
  // fresh log that was read is enough to suppress it too.
  if (!any_fresh || fresh_read) return {};
  std::string notice =
      "⚠ 一份**当前**日志都没读到 —— 上面能读到的内容来自已经停写的旧实例,**不代表现在的状态**。";
  if (stale_read) {
    notice += "\n  当前日志是 root-only(里面有服务器 IP 与旁路网段),用 `sudo trelm logs` 看。";
  }
  return notice + "\n";
}

std::string renderLogSources(const std::vector<logSource>& sources, wallTime now,
                             const readFunc& read) {
  std::string out;
  std::set<std::string> was_read;
  for (const auto& source : sources) {
    out += logSourceHeader(source.Path, source.ModTime, source.Stale, now) + "\n";
    auto text = read(source.Path);
    if (text) {
      out += *text;
      // An empty tail counts as read, so an empty but readable fresh log also suppresses the
      // notice.
      was_read.insert(source.Path);
    } else {
      out += fmt::format("(读取失败:{})\n", text.error());
    }
    out += "\n";
  }
  return out + staleOnlyNotice(sources, was_read);
}

base::Result<std::string> tailFileLines(const std::string& path, int lines) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the type check
  // could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat st{};
  // Asking the open descriptor ties type and size to the file being read, even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", path));
  const off_t window = static_cast<off_t>(kClientTailWindow);
  // A 3 MiB file is read from offset 2 MiB. One of 1 MiB or less is read from 0 and keeps its
  // first line.
  const off_t start = st.st_size > window ? st.st_size - window : 0;
  auto data = readFrom(fd, path, start);
  if (!data) return base::Fail(data.error());
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge number
  // and keep all lines.
  auto kept = lastLines(*data, start > 0, static_cast<std::size_t>(lines > 0 ? lines : 0));
  if (!kept) return base::Fail(kept.error());
  std::string out;
  for (const auto line : *kept) {
    out += line;
    out += '\n';
  }
  return out;
}

base::Result<std::string> tailClientLogFiles(int lines, const statFunc& stat,
                                             const clockFunc& clock) {
  const wallTime now = clock();
  const auto sources = clientLogSources(stat, now);
  if (sources.empty()) return base::Fail(base::Error("未找到 trelm 日志文件(服务可能尚未启动)"));
  return renderLogSources(sources, now, [lines](const std::string& path) {
    return tailFileLines(path, lines);
  });
}

}  // namespace trelm::install
