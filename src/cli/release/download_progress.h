// Progress lines of a release download on standard error: at most one per mebibyte or per
// 10 s, and the final total exactly once however the transfer ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace trelm::cli {

inline constexpr std::int64_t kProgressBytes = 1 << 20;
inline constexpr std::chrono::seconds kProgressInterval{10};

// "⏳ downloaded 3.0 MB" without a known total (total not above 0), else
// "⏳ downloaded 1.0 MB of 4.0 MB (25%)".
std::string formatDownloadProgress(std::int64_t done, std::int64_t total);

// Writes the line and a newline to standard error; the update commands' emit.
void printDownloadProgress(std::string_view line);

using progressEmit = std::function<void(const std::string& line)>;

// Counts the bytes of one download as they arrive and says how far it got.
class progressReader {
 public:
  progressReader(std::int64_t total, progressEmit emit, const base::Clock& clock);

  // One successful read of `n` bytes.
  void Read(std::int64_t n);
  // The transfer ended, by its end or by an error: the final total, shown once (by the line
  // for the last chunk, or by a line now).
  void Finish();

 private:
  void send();

  std::int64_t total_;
  progressEmit emit_;
  const base::Clock& clock_;
  std::int64_t done_ = 0;
  std::int64_t last_sent_ = 0;
  base::Clock::SteadyTime last_;
  bool sent_any_ = false;
  bool finished_ = false;
};

}  // namespace trelm::cli
