#include "report/log_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "base/defer.h"

namespace trelm::report {
namespace {

struct Gathered {
  base::TimePoint at;
  std::string text;
};

// The last kTailBytes of the file, without the partial line at the cut; empty on any failure.
std::string ReadTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t start = size > kTailBytes ? size - kTailBytes : 0;
  std::string out(size - start, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (start > 0) {
    std::size_t newline = out.find('\n');
    out.erase(0, newline == std::string::npos ? out.size() : newline + 1);
  }
  return out;
}

int Digits(std::string_view text, std::size_t pos, std::size_t width) {
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Reads the standard log prefix "2026/12/13 23:44:06" in the local zone. The zone's offset is
// looked up once per hour of log, not once per line.
class StampReader {
 public:
  std::optional<base::TimePoint> Read(std::string_view line) {
    if (line.size() < 19 || line[4] != '/' || line[7] != '/' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':') {
      return std::nullopt;
    }
    int year = Digits(line, 0, 4), month = Digits(line, 5, 2), day = Digits(line, 8, 2);
    int hour = Digits(line, 11, 2), minute = Digits(line, 14, 2), second = Digits(line, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // A time point counts nanoseconds, which reach from 1678 to 2262 only.
    if (!date.ok() || year < 1678 || year > 2261 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::string_view hour_key = line.substr(0, 13);
    if (hour_key != hour_key_) {
      hour_key_ = std::string(hour_key);
      offset_ = OffsetAt(year, month, day, hour);
    }
    auto civil = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                 std::chrono::seconds(second);
    return base::TimePoint(civil) - std::chrono::seconds(offset_);
  }

 private:
  static long OffsetAt(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? 0 : tm.tm_gmtoff;
  }

  std::string hour_key_;
  long offset_ = 0;
};

void Gather(const LogSource& source, base::TimePoint from, base::TimePoint to, std::vector<Gathered>& out) {
  std::string tail = ReadTail(source.Path);
  std::string_view rest = tail;
  StampReader stamps;
  std::optional<base::TimePoint> current;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (line.size() > kMaxLineBytes) return;
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto at = stamps.Read(line)) current = at;
    // Lines before the first dated one belong to nothing in the window.
    if (!current || *current < from || *current > to) continue;
    out.push_back(Gathered{*current, fmt::format("[{}] {}", source.Tag, line)});
  }
}

}  // namespace

std::vector<std::string> LogWindow(const std::vector<LogSource>& sources, base::TimePoint from, base::TimePoint to,
                                   std::size_t max_bytes) {
  std::vector<Gathered> lines;
  for (const LogSource& source : sources) Gather(source, from, to, lines);
  std::ranges::stable_sort(lines, {}, &Gathered::at);
  // Room for the notice line.
  std::size_t budget = max_bytes > 64 ? max_bytes - 64 : 0;
  std::size_t used = 0, first = lines.size();
  while (first > 0 && used + lines[first - 1].text.size() + 1 <= budget) {
    used += lines[first - 1].text.size() + 1;
    --first;
  }
  std::vector<std::string> out;
  if (first > 0) out.push_back(fmt::format("\u2026 {} earlier lines in the window were left out", first));
  for (std::size_t i = first; i < lines.size(); ++i) out.push_back(std::move(lines[i].text));
  return out;
}

}  // namespace trelm::report
