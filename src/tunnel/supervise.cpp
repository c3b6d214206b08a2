// The supervision loop: run the child, prove it in a start-up phase, probe it steadily, and
// restart it with back-off when it dies or stops carrying traffic.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/defer.h"
#include "base/log.h"
#include "base/thread.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {

namespace {

using Signals = Tunnel::Signals;

// A one-shot timer that raises `flag` unless it was re-armed since. Replaces the previous
// timer of the same flag.
class SignalTimer {
 public:
  // The two member pointers choose which flag of the shared Signals this timer raises and which
  // generation counter guards it, so one class serves the limit, tick and steady timers.
  SignalTimer(base::Clock& clock, std::shared_ptr<Signals> signals, bool Signals::*flag,
              std::uint64_t Signals::*gen)
      : clock_(clock), signals_(std::move(signals)), flag_(flag), gen_(gen) {}
  SignalTimer(const SignalTimer&) = delete;
  SignalTimer& operator=(const SignalTimer&) = delete;
  ~SignalTimer() { Disarm(); }

  // Stopping the old timer is not enough, as its callback may already be waiting for the mutex.
  // Each arming takes a new generation: if the old callback carries 5 and the counter is now 6, it
  // returns without raising the flag.
  void Arm(base::Duration delay) {
    timer_.Stop();
    std::uint64_t gen;
    {
      std::lock_guard lock(signals_->mu);
      gen = ++(signals_.get()->*gen_);
      signals_.get()->*flag_ = false;
    }
    // Outside the lock: a manual clock runs a due callback inside AfterFunc.
    timer_ = clock_.AfterFunc(delay, [signals = signals_, flag = flag_, gen_field = gen_, gen] {
      // The callback holds the shared Signals and not the SignalTimer, so it can still run after
      // the timer object is gone.
      std::lock_guard lock(signals->mu);
      if (signals.get()->*gen_field != gen) return;
      signals.get()->*flag = true;
      signals->cv.notify_all();
    });
  }

  // Raising the generation silences a late callback, and clearing the flag keeps an old expiry
  // from reaching the next timer on the same flag.
  void Disarm() {
    timer_.Stop();
    std::lock_guard lock(signals_->mu);
    ++(signals_.get()->*gen_);
    signals_.get()->*flag_ = false;
  }

 private:
  base::Clock& clock_;
  std::shared_ptr<Signals> signals_;
  bool Signals::*flag_;
  std::uint64_t Signals::*gen_;
  base::Timer timer_;
};

// Under signals.mu.
void AnnounceSettled(Signals& signals) {
  // Called just before the loop waits, with the mutex held. A thread waiting on settled_cv gets on
  // only when the loop releases that mutex, normally inside its own wait.
  ++signals.settled;
  signals.settled_cv.notify_all();
}

}  // namespace

void Tunnel::Supervise(const base::Context& ctx) {
  // Turns cancellation into a flag the waits below can see. Setting it under the mutex keeps the
  // wake-up from falling between a wait's check and its sleep.
  auto on_cancel = ctx.OnDone([signals = signals_] {
    std::lock_guard lock(signals->mu);
    signals->cancelled = true;
    signals->cv.notify_all();
  });
  // Counts the runs since the child last came up and sets the exponent of the back-off.
  int n = 0;
  while (!ctx.Done()) {
    const auto [came_up, err] = RunOnce(ctx);
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      ++restarts_;
    }
    if (came_up) n = 0;
    base::Duration delay = max_;
    // The delay is the base doubled n times, capped at max_: a base of 1 s and a cap of 30 s would
    // give 1, 2, 4, 8, 16, 30. The bound on n keeps the shift within 64 bits, and a result that
    // turns zero or negative falls back to the cap.
    if (n <= 62) {
      const auto shifted =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(base_.count()) << n);
      if (shifted > 0 && shifted < max_.count()) delay = base::Duration(shifted);
    }
    ++n;
    if (!ctx.Wait(delay)) return;
  }
}

// The flag returned tells whether the child got through start-up, which is what resets the
// back-off in Supervise.
std::pair<bool, base::Error> Tunnel::RunOnce(const base::Context& ctx) {
  auto started = factory_(socks_addr_);
  if (!started) {
    SetDown(started.error());
    return {false, started.error()};
  }
  std::shared_ptr<Runner> runner = std::move(*started);
  {
    std::lock_guard lock(mu_);
    runner_ = runner;
  }
  {
    // Clears what the previous child left behind. This must come before the exit hook is
    // registered, or it could erase the exit of the new child.
    std::lock_guard lock(signals_->mu);
    signals_->exited = false;
  }
  runner->OnExit([signals = signals_] {
    std::lock_guard lock(signals->mu);
    signals->exited = true;
    signals->cv.notify_all();
  });
  // However the run ends, the child is killed and reaped before the next one starts, and its
  // exit has been told. A child that ended by itself says how, which its tunnel's error does not;
  // a stop cancels before it kills, so its kill is not taken for the child's own end.
  base::Defer reap([&] {
    bool ended_by_itself;
    {
      // Read before Kill, because the exit that Kill causes sets the same flag.
      std::lock_guard lock(signals_->mu);
      ended_by_itself = signals_->exited && !signals_->cancelled;
    }
    (void)runner->Kill();
    const base::Status ended = runner->Wait();
    if (ended_by_itself) {
      base::Log("trelm tunnel (socks {}): the proxy core ended by itself: {}", socks_addr_,
                ended ? "exit status 0" : ended.error().message());
    }
  });

  auto latency = StartUp(ctx);
  if (!latency) return {false, latency.error()};
  SetUp(*latency);
  RecordProbe(*latency);
  // Gives Steady a starting point: a traffic failure older than this success does not count
  // against the new child.
  last_probe_ok_.store(NowNanos());
  return Steady(ctx);
}

base::Result<std::int64_t> Tunnel::StartUp(const base::Context& ctx) {
  SignalTimer limit(clock_, signals_, &Signals::limit, &Signals::limit_gen);
  SignalTimer tick(clock_, signals_, &Signals::tick, &Signals::tick_gen);
  // Armed once for the whole phase, while the tick is armed again after each failed probe. The
  // first probe comes one interval after the start.
  limit.Arm(startup_limit_);
  tick.Arm(probe_);
  for (;;) {
    {
      std::unique_lock lock(signals_->mu);
      AnnounceSettled(*signals_);
      // The flags are examined in order of weight: cancellation, exit, limit, tick. If limit and
      // tick are both up, the phase ends without another probe. A limit that expires during a
      // probe is noticed only after it, and a successful probe still wins.
      signals_->cv.wait(lock, [&] {
        return signals_->cancelled || signals_->exited || signals_->limit || signals_->tick;
      });
      if (signals_->cancelled) return base::Fail(*ctx.Err());
      if (signals_->exited) {
        lock.unlock();
        SetDown(detail::errProcessExited);
        return base::Fail(detail::errProcessExited);
      }
      if (signals_->limit) {
        lock.unlock();
        SetDown(detail::errUnhealthy);
        return base::Fail(detail::errUnhealthy);
      }
      signals_->tick = false;
    }
    // The probe runs without the mutex, so that timers, the exit hook and cancellation can raise
    // their flags meanwhile.
    auto latency = health_(socks_addr_);
    if (latency) return latency;
    SetDown(latency.error());
    tick.Arm(probe_);
  }
}

// Every return gives true, since the child has already come up once.
std::pair<bool, base::Error> Tunnel::Steady(const base::Context& ctx) {
  SignalTimer timer(clock_, signals_, &Signals::timer, &Signals::timer_gen);
  // When the last probe ended, or when this phase began; nudges are spaced from here.
  auto last = clock_.Now();
  int fails = 0;
  timer.Arm(nextProbeDelay(0));
  for (;;) {
    {
      std::unique_lock lock(signals_->mu);
      AnnounceSettled(*signals_);
      signals_->cv.wait(lock, [&] {
        return signals_->cancelled || signals_->exited || signals_->timer || signals_->nudge;
      });
      if (signals_->cancelled) return {true, *ctx.Err()};
      if (signals_->exited) {
        lock.unlock();
        SetDown(detail::errProcessExited);
        return {true, detail::errProcessExited};
      }
      // Without the timer flag it was a nudge that woke the loop. If both are up, the timer is
      // served first and the nudge stays pending for the next turn.
      if (!signals_->timer) {
        signals_->nudge = false;
        if (legacy_) continue;
        const auto earliest = last + min_gap_;
        // A nudge that comes too soon moves the probe to the earliest allowed time instead of
        // being dropped. With a gap of 5 s and a last probe ending at 100 s, a nudge at 102 s arms
        // the timer for 3 s; at 107 s it would probe at once.
        if (clock_.Now() < earliest) {
          lock.unlock();
          timer.Arm(clock_.Until(earliest));
          continue;
        }
      }
      signals_->timer = false;
    }

    // Taken before the probe, so that traffic arriving while it runs counts as newer.
    const std::int64_t began = NowNanos();
    auto latency = health_(socks_addr_);
    last = clock_.Now();
    if (latency) {
      last_probe_ok_.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count());
      SetUp(*latency);
      RecordProbe(*latency);
      fails = 0;
      timer.Arm(nextProbeDelay(0));
      continue;
    }
    RecordProbe(-1);
    const auto one_second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    // For a probe begun at 100 s, traffic seen at 99 s or later outweighs the failure and resets
    // the count.
    if (!legacy_ && last_alive_.load() >= began - one_second) {
      // Real traffic came back just before or during the probe.
      fails = 0;
      timer.Arm(nextProbeDelay(0));
      continue;
    }
    ++fails;
    // When a failure of real traffic is newer than both the last live traffic and the last good
    // probe, one failed probe is enough and max_fails_ is not awaited.
    const std::int64_t failed = last_fail_.load();
    const bool traffic_failed =
        !legacy_ && failed > last_alive_.load() && failed > last_probe_ok_.load();
    if (fails >= max_fails_ || traffic_failed) {
      // The probe's own error is recorded as the reason, while the caller gets the general
      // unhealthy error.
      SetDown(latency.error());
      return {true, detail::errUnhealthy};
    }
    timer.Arm(nextProbeDelay(fails));
  }
}

void Tunnel::Nudge() {
  std::lock_guard lock(signals_->mu);
  // Only a flag is set, so several nudges before the loop wakes lead to one probe at most; the
  // counter still records each.
  signals_->nudge = true;
  ++signals_->nudges;
  signals_->cv.notify_all();
}

}  // namespace trelm::tunnel
