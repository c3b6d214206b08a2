// The status publisher: one composed status document shared by every reader, recomputed at
// most every 3 s unless a change forces it, and numbered by a generation that grows only when
// something a client shows has changed. A long poll waits for the generation to move.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

inline constexpr base::Duration kStatusRecomputeInterval = std::chrono::seconds(3);
inline constexpr base::Duration kMinWatchTimeout = std::chrono::seconds(1);
inline constexpr base::Duration kMaxWatchTimeout = std::chrono::seconds(25);

// A SHA-256 of the document with its volatile members (generation, latency, traffic and rule
// counters, reconcile time and round count, recovery update time) blanked.
base::Result<std::string> StatusDigest(const guardianapi::Status& status);

// The time-out clamped to 1 s .. 25 s.
base::Duration ClampWatchTimeout(base::Duration timeout);

struct PublishedStatus {
  guardianapi::Status status;
  std::uint64_t generation = 0;
};

class StatusPublisher {
 public:
  using Compute = std::function<guardianapi::Status()>;

  StatusPublisher(Compute compute, base::Clock& clock);
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // The published document, recomputed first when the last one is 3 s old.
  PublishedStatus Current();
  // Recomputes now, whatever the age of the last document.
  void Poke();
  // Waits until the published generation differs from `client_generation` (higher or lower),
  // the time-out (clamped to 1..25 s) passes, ctx ends or the publisher shuts down; looks at
  // the controller again at least every 3 s meanwhile.
  PublishedStatus Wait(const base::Context& ctx, std::uint64_t client_generation,
                       base::Duration timeout);
  // Every wait, running or new, returns at once from now on. Reads still work.
  void BeginShutdown();

 private:
  void RecomputeLocked(bool force);
  PublishedStatus TakeLocked();

  const Compute compute_;
  base::Clock& clock_;
  std::mutex published_mu_;  // guards everything below; compute_ runs under it
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::string digest_;
  guardianapi::Status status_;
  base::TimePoint computed_at_ = base::ZeroTime();
  bool shutdown_ = false;
};

}  // namespace trelm::guardian
