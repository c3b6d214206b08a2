// The outstanding management nonces of one signer: single use, valid for 30 s after issue, at
// most 64 (a 65th pushes out the oldest). Not locked: the LAN API holds its lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/time_text.h"

namespace trelm::guardian::lan {

inline constexpr std::size_t kMaxNonces = 64;
inline constexpr auto kNonceLife = std::chrono::seconds(30);

class NonceBook {
 public:
  using TimePoint = base::TimePoint;

  // Drops the stale nonces and, at the cap, the oldest, then records this one.
  void Issue(const std::string& nonce, TimePoint now);
  // Absent: false. Present: spent, and true when at most 30 s old.
  bool Consume(const std::string& nonce, TimePoint now);
  // Drops the nonces older than 30 s.
  void Prune(TimePoint now);
  bool empty() const { return issued_.empty(); }

 private:
  std::map<std::string, TimePoint> issued_;
};

}  // namespace trelm::guardian::lan
