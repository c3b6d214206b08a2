// The failover loop: with more than one configured transport, moves the main slot to another
// listed link when the current one stays unhealthy, and back to a link of higher priority once
// that one works again, with a back-off that keeps a flapping server from bouncing the slot.
// Every move is an ordinary swap, so the slot only ever moves to a candidate proven healthy.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace trelm::supervisor::detail {

// What the loop needs of the main slot.
class failoverHost {
 public:
  virtual ~failoverHost() = default;
  virtual std::string CurrentLink() const = 0;
  virtual bool Healthy() const = 0;
  virtual base::Status SwapTo(const std::string& link) = 0;
};

struct failbackPolicy {
  std::chrono::nanoseconds first = std::chrono::seconds(300);
  std::chrono::nanoseconds max = std::chrono::seconds(1800);
  // A failover this soon after the last successful failback counts as flapping.
  std::chrono::nanoseconds flapWindow = std::chrono::seconds(600);

  // Twice the delay, capped at max; first when the delay is zero or less.
  std::chrono::nanoseconds grow(std::chrono::nanoseconds delay) const;
};

inline constexpr failbackPolicy defaultFailback{};

// The loop's timing. The run passes 25 s, 60 s and 5 s with the default failback; a test
// passes all of them scaled down.
struct failoverTiming {
  // How long the current transport must stay unhealthy before the slot moves.
  std::chrono::nanoseconds failoverAfter = std::chrono::seconds(25);
  // The least time between two moves or failed series of attempts.
  std::chrono::nanoseconds cooldown = std::chrono::seconds(60);
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  failbackPolicy back = defaultFailback;

  // Every span multiplied by `factor` (0 < factor <= 1 speeds the loop up).
  failoverTiming Scaled(double factor) const;
};

// The loop's state between ticks; touched only by the task that runs it.
class failoverLoop {
 public:
  failoverLoop(failoverHost& host, std::vector<std::string> transports, failoverTiming timing);

  // One tick at `now`.
  void step(base::Clock::TimePoint now);

  // The planned failback: the link failed over to (empty: none planned) and when to try.
  const std::string& plannedFailback() const { return auto_.link; }
  base::Clock::TimePoint failbackAt() const { return auto_.retryAt; }

 private:
  struct failbackState {
    std::string link;
    base::Clock::TimePoint retryAt{};
    std::chrono::nanoseconds delay{0};
    base::Clock::TimePoint lastFailback{};
  };

  // Index of the first listed entry equal to link; -1 when it is not listed.
  int indexOf(const std::string& link) const;
  // Whether the slot may move now: unhealthy long enough and outside the cooldown.
  bool decide(base::Clock::TimePoint now) const;
  void failOver(int current, base::Clock::TimePoint now);
  void noteFailover(const std::string& link, base::Clock::TimePoint now);
  void tryFailback(const std::string& current, base::Clock::TimePoint now);

  failoverHost& host_;
  const std::vector<std::string> transports_;
  const failoverTiming timing_;
  base::Clock::TimePoint unhealthySince_{};
  base::Clock::TimePoint lastSwitch_{};
  failbackState auto_;
};

// The "transport-failover" worker's body: returns at once with fewer than two transports,
// else runs one step per tick of `clock` until ctx ends.
void runFailover(const base::Context& ctx, failoverHost& host,
                 std::vector<std::string> transports, failoverTiming timing,
                 base::Clock& clock);

}  // namespace trelm::supervisor::detail
