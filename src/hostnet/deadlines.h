// Read and write deadlines of one socket, set and read from any task.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostnet/dialer.h"

namespace trelm::hostnet::detail {

class Deadlines {
 public:
  void SetRead(Conn::Deadline deadline) { read_.store(Encode(deadline)); }
  void SetWrite(Conn::Deadline deadline) { write_.store(Encode(deadline)); }
  Conn::Deadline Read() const { return Decode(read_.load()); }
  Conn::Deadline Write() const { return Decode(write_.load()); }

 private:
  // Nanoseconds since the epoch; the minimum stands for no deadline.
  static constexpr std::int64_t kNone = INT64_MIN;
  static std::int64_t Encode(Conn::Deadline deadline) {
    if (!deadline) return kNone;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
        .count();
  }
  static Conn::Deadline Decode(std::int64_t value) {
    if (value == kNone) return std::nullopt;
    return base::Clock::TimePoint(std::chrono::duration_cast<base::Clock::TimePoint::duration>(
        std::chrono::nanoseconds(value)));
  }

  std::atomic<std::int64_t> read_{kNone};
  std::atomic<std::int64_t> write_{kNone};
};

}  // namespace trelm::hostnet::detail
