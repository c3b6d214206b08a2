// Which process holds each socket open, found among the open files of every process in
// /proc. Reading them all is the costly part of a socket list, and the readers come in
// bursts (each attribution resolver reads both lists every 250 ms), so one scan serves
// every list read within a short window, and no scan runs for a list without sockets to
// find owners for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/clock.h"

namespace trelm::platform::detail {

// Socket inode -> the lowest process ID holding it open.
using socketOwnerMap = std::unordered_map<std::uint32_t, std::int32_t>;

class socketOwners {
 public:
  static constexpr auto kShareWindow = std::chrono::milliseconds(250);
  using Scan = std::function<socketOwnerMap()>;

  socketOwners(base::Clock& clock, Scan scan) : clock_(clock), scan_(std::move(scan)) {}

  // The owners found for the wanted inodes. Scans when some are wanted and the last scan is
  // older than the window; callers at the same time share the one scan.
  std::map<std::uint32_t, std::int32_t> Of(const std::set<std::uint32_t>& wanted);

 private:
  base::Clock& clock_;
  const Scan scan_;
  std::mutex mu_;  // guards the last scan; held while scanning, so that callers share it
  std::optional<base::Clock::TimePoint> scanned_at_;
  socketOwnerMap owners_;
};

// The scan of /proc/*/fd: every socket held open, with its lowest holder.
socketOwnerMap scanSocketOwners();

// The process's one set of owners over the real clock and scanSocketOwners.
socketOwners& liveSocketOwners();

}  // namespace trelm::platform::detail
