// The client's log files as text for people: the files that exist, newest first, each under a
// header saying how long ago it was last written (a day or more: stale, most likely an older
// instance's), with the tail of each and a closing notice when no current log could be read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::install {

using wallTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kClientTailWindow = 1 << 20;
inline constexpr int kDefaultLogLines = 100;

struct logSource {
  std::string Path;
  wallTime ModTime;
  bool Stale = false;
};

// The Guardian's two logs, the Core's log and the Core's error log, in that order.
std::vector<std::string> ClientLogPaths();

// The file's last modification time, or nothing when it is not there.
using statFunc = std::function<std::optional<wallTime>(const std::string& path)>;
using clockFunc = std::function<wallTime()>;
using readFunc = std::function<base::Result<std::string>(const std::string& path)>;

std::optional<wallTime> statLogFile(const std::string& path);
// More than 24 hours since the last write; exactly 24 hours is still fresh.
bool logSourceIsStale(wallTime mod_time, wallTime now);
// The candidates that exist, newest first; equal times keep the candidates' order.
std::vector<logSource> clientLogSources(const statFunc& stat, wallTime now);

// "59s", "1m", "23h", "1天": whole units, rounded down.
std::string humanAge(std::chrono::seconds age);
std::string logSourceHeader(std::string_view path, wallTime mod_time, bool stale, wallTime now);
// Empty unless a fresh source exists and none of the fresh ones was read.
std::string staleOnlyNotice(const std::vector<logSource>& sources,
                            const std::set<std::string>& read);
std::string renderLogSources(const std::vector<logSource>& sources, wallTime now,
                             const readFunc& read);

// The last `lines` lines of the file's last 1 MiB, each ended by a line feed; the first line
// of a window that did not start the file is dropped, since the window may have cut it.
// Only regular files are read, so a FIFO never blocks the reader.
base::Result<std::string> tailFileLines(const std::string& path, int lines);
base::Result<std::string> tailClientLogFiles(int lines, const statFunc& stat,
                                             const clockFunc& clock);

}  // namespace trelm::install
