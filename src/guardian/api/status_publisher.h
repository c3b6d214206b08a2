// The status publisher: one composed status document shared by every reader, recomputed at
// most every 3 s unless a change forces it, and numbered by a generation that grows only when
// something a client shows has changed. A long poll waits for the generation to move, either
// blocking (Wait) or parked on the server with a watch that wakes it (Watch).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // The published document, recomputed first when the last one is 3 s old, unless a
  // computation is running already: then the last document, at once.
  PublishedStatus Current();
  // Recomputes now, whatever the age of the last document.
  void Poke();
  // Waits until the published generation differs from `client_generation` (higher or lower),
  // the time-out (clamped to 1..25 s) passes, ctx ends or the publisher shuts down; looks at
  // the controller again at least every 3 s meanwhile.
  PublishedStatus Wait(const base::Context& ctx, std::uint64_t client_generation,
                       base::Duration timeout);
  // Calls wake once the published generation differs from `client_generation` (at once when
  // it already does, or when nothing was published yet) or the publisher shuts down. Takes
  // no lock a computation holds, so it may run on an event loop. While any watch is armed,
  // the publisher's own thread looks at the controller again every 3 s, as a waiter would.
  // Returns the function that ends the watch; wake is not called once that has returned.
  std::function<void()> Watch(std::uint64_t client_generation, std::function<void()> wake);
  // Every wait and watch, running or new, returns at once from now on. Reads still work.
  void BeginShutdown();

 private:
  struct Watcher {
    std::uint64_t generation = 0;
    std::function<void()> wake;
  };

  bool FreshLocked() const;
  // Composes a document unless the last one is fresh (or force), one computation at a time.
  void Recompute(bool force);
  void PublishLocked(guardianapi::Status next);
  PublishedStatus TakeLocked();
  // Wakes the watchers that the generation (or the shutdown) answers.
  void AnnounceLocked();
  void EndWatch(std::uint64_t id);
  // The publisher's thread: recomputes every 3 s while a watch is armed.
  void RefreshWatched();
  void ArmRefreshLocked(base::Duration delay);

  const Compute compute_;
  base::Clock& clock_;
  std::mutex compute_mu_;    // one computation at a time; taken before published_mu_
  std::mutex published_mu_;  // guards everything below; compute_ runs without it
  bool computing_ = false;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::string digest_;
  guardianapi::Status status_;
  base::TimePoint computed_at_ = base::ZeroTime();
  bool shutdown_ = false;

  std::mutex watch_mu_;  // guards everything below; taken after published_mu_, never before
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t next_watch_ = 0;
  // What the watchers were last told: the generation, whether one was published at all.
  std::uint64_t announced_ = 0;
  bool published_once_ = false;
  bool watch_shutdown_ = false;
  bool refresh_armed_ = false;
  base::Timer refresh_timer_;
  // The timer's signal to the publisher's thread; shared, since a timer that already fired
  // may still touch it while the publisher goes away.
  struct RefreshSignal {
    std::mutex mu;
    std::condition_variable due;
    bool fired = false;
    bool stopping = false;
  };
  std::shared_ptr<RefreshSignal> refresh_ = std::make_shared<RefreshSignal>();
  std::thread refresher_;
};

}  // namespace trelm::guardian
