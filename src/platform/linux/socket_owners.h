// Which process holds each socket open, found among the open files of every process in
// /proc. Reading them all is the costly part of a socket list, and the readers come in
// bursts (each attribution resolver reads both lists every 250 ms), so one scan serves
// every list read within a short window, and no scan runs for a list without sockets to
// find owners for. A shared scan never hides a socket that is newer than it: a list with a
// socket the scan has not seen gets a scan of its own.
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

  // The owners found for the wanted inodes of a list just read from the kernel. The last
  // scan serves when it is younger than the window and knows every wanted inode, found or
  // known to have no owner; otherwise, when some are wanted, a new scan runs. Callers at
  // the same time share the one scan.
  std::map<std::uint32_t, std::int32_t> Of(const std::set<std::uint32_t>& wanted);

 private:
  base::Clock& clock_;
  const Scan scan_;
  std::mutex mu_;  // guards the last scan; held while scanning, so that callers share it
  std::optional<base::Clock::TimePoint> scanned_at_;  // when the last scan began
  socketOwnerMap owners_;
  // Inodes wanted by a list read before the last scan that the scan did not find: sockets
  // of the kernel's own, or whose holder had gone. They are no reason to scan again.
  std::set<std::uint32_t> ownerless_;
};

// The scan of /proc/*/fd: every socket held open, with its lowest holder.
socketOwnerMap scanSocketOwners();

// The process's one set of owners over the real clock and scanSocketOwners.
socketOwners& liveSocketOwners();

}  // namespace trelm::platform::detail
