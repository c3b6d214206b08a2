/*
 * Decides on each tick whether the main slot stays or moves. A step asks the host for its link and
 * health: a healthy slot may go back to an earlier link in the list, an unhealthy one may move to
 * another, and both ways try SwapTo until a candidate succeeds. They share the planned way back in
 * auto_ and the time of the last switch. Nothing here locks, so steps must not overlap.
 */
#include "supervisor/transport/failover.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "supervisor/transport/names.h"

namespace trelm::supervisor::detail {

namespace {

// Stands for "not set" in the start of an unhealthy spell, the last switch and the last failback.
constexpr base::Clock::TimePoint kNever{};

std::chrono::nanoseconds scale(std::chrono::nanoseconds d, double factor) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * factor));
}

}  // namespace

std::chrono::nanoseconds failbackPolicy::grow(std::chrono::nanoseconds delay) const {
  if (delay <= std::chrono::nanoseconds::zero()) return first;
  return std::min(delay * 2, max);
}

failoverTiming failoverTiming::Scaled(double factor) const {
  return {
      .failoverAfter = scale(failoverAfter, factor),
      .cooldown = scale(cooldown, factor),
      .interval = scale(interval, factor),
      .back = {.first = scale(back.first, factor),
               .max = scale(back.max, factor),
               .flapWindow = scale(back.flapWindow, factor)},
  };
}

failoverLoop::failoverLoop(failoverHost& host, std::vector<std::string> transports,
                           failoverTiming timing)
    : host_(host), transports_(std::move(transports)), timing_(timing) {}

int failoverLoop::indexOf(const std::string& link) const {
  for (std::size_t i = 0; i < transports_.size(); ++i) {
    if (transports_[i] == link) return static_cast<int>(i);
  }
  return -1;
}

void failoverLoop::step(base::Clock::TimePoint now) {
  std::string current = host_.CurrentLink();
  // Something else moved the slot: the plan no longer applies.
  if (!auto_.link.empty() && auto_.link != current) auto_.link.clear();
  if (host_.Healthy()) {
    unhealthySince_ = kNever;
    tryFailback(current, now);
    return;
  }
  // Set on the first unhealthy tick only, so the spell is measured from its start.
  if (unhealthySince_ == kNever) unhealthySince_ = now;
  // A link set from outside the list is never failed over.
  int i = indexOf(current);
  if (i < 0 || !decide(now)) return;
  failOver(i, now);
}

bool failoverLoop::decide(base::Clock::TimePoint now) const {
  if (now - unhealthySince_ < timing_.failoverAfter) return false;
  return lastSwitch_ == kNever || now - lastSwitch_ >= timing_.cooldown;
}

void failoverLoop::failOver(int current, base::Clock::TimePoint now) {
  const int n = static_cast<int>(transports_.size());
  bool moved = false;
  for (int k = 1; k < n && !moved; ++k) {
    // Goes round the list from the entry after the current one: with three entries and current 1,
    // k = 1 gives 2 and k = 2 gives 0.
    const std::string& link = transports_[(current + k) % n];
    if (!host_.SwapTo(link)) continue;
    base::Log("failover: the current transport stayed unhealthy, switched to {}",
              transportLabel(link));
    // The new link gets a full failoverAfter before it can be left in turn.
    unhealthySince_ = kNever;
    noteFailover(link, now);
    moved = true;
  }
  if (!moved) {
    base::Log(
        "failover: no alternative transport is usable, keeping the current one and blocking "
        "(this looks like a network problem, so it does not flap between them)");
  }
  // A failed round counts too. It leaves unhealthySince_ alone, so only the cooldown spaces the
  // next try: with the defaults, a round failing at 25 s is repeated at 85 s.
  lastSwitch_ = now;
}

void failoverLoop::noteFailover(const std::string& link, base::Clock::TimePoint now) {
  std::chrono::nanoseconds delay = timing_.back.first;
  // auto_.delay still holds the wait from before the failback. Back at 325 s and failed over again
  // at 425 s is 100 s apart, under 600 s, so a delay of 300 s becomes 600 s.
  if (auto_.lastFailback != kNever && now - auto_.lastFailback < timing_.back.flapWindow) {
    delay = timing_.back.grow(auto_.delay);
  }
  auto_ = {.link = link, .retryAt = now + delay, .delay = delay,
           .lastFailback = auto_.lastFailback};
}

void failoverLoop::tryFailback(const std::string& current, base::Clock::TimePoint now) {
  if (auto_.link.empty() || now < auto_.retryAt) return;
  int i = indexOf(current);
  // A failover can wrap round to the first entry, which has nothing before it to go back to.
  if (i <= 0) {
    auto_.link.clear();
    return;
  }
  for (int k = 0; k < i; ++k) {
    const std::string& link = transports_[k];
    if (!host_.SwapTo(link)) continue;
    base::Log("failback: {} is usable again, switched back to it", transportLabel(link));
    // Clearing the link ends the plan, while delay and lastFailback stay for noteFailover to
    // detect a flap.
    auto_ = {.link = "", .retryAt = kNever, .delay = auto_.delay, .lastFailback = now};
    lastSwitch_ = now;
    return;
  }
  // lastSwitch_ is left as it was, so a failed failback does not delay a failover.
  auto_.delay = timing_.back.grow(auto_.delay);
  auto_.retryAt = now + auto_.delay;
  base::Log("failback: {} is still not usable, staying on {}; next try in {}",
            transportLabel(transports_.front()), transportLabel(current), auto_.delay);
}

void runFailover(const base::Context& ctx, failoverHost& host,
                 std::vector<std::string> transports, failoverTiming timing,
                 base::Clock& clock) {
  if (transports.size() < 2) return;
  failoverLoop loop(host, std::move(transports), timing);
  base::Ticker ticker(clock, timing.interval);
  while (ticker.Wait(ctx)) loop.step(clock.Now());
  ticker.Stop();
}

}  // namespace trelm::supervisor::detail
