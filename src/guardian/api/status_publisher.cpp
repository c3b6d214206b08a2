#include "guardian/api/status_publisher.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/crypto.h"
#include "base/log.h"

namespace trelm::guardian {

namespace {

// The members a client does not show as a change: counters and times that move on their own.
guardianapi::Status WithoutVolatileMembers(guardianapi::Status s) {
  s.StatusGeneration = 0;
  if (s.Core) {
    auto& c = *s.Core;
    c.LatencyMS = 0;
    c.LatencyRecentMS.clear();
    c.ProxyConns = 0;
    c.DirectConns = 0;
    c.RuleHits.clear();
    c.RuleHistoryUsable = false;
    c.BytesUp = 0;
    c.BytesDown = 0;
    for (auto& rule : c.FailingRules) {
      rule.Attempts = 0;
      rule.Failures = 0;
    }
  }
  if (s.Reconcile) {
    s.Reconcile->At = {base::ZeroTime()};
    s.Reconcile->UnchangedRounds = 0;
  }
  s.Recovery.UpdatedAt = {base::ZeroTime()};
  return s;
}

}  // namespace

base::Result<std::string> StatusDigest(const guardianapi::Status& status) {
  auto bytes = guardianapi::MarshalJSON(WithoutVolatileMembers(status));
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "projecting the Status"));
  return base::Sha256Hex(*bytes);
}

base::Duration ClampWatchTimeout(base::Duration timeout) {
  return std::clamp(timeout, kMinWatchTimeout, kMaxWatchTimeout);
}

StatusPublisher::StatusPublisher(Compute compute, base::Clock& clock)
    : compute_(std::move(compute)), clock_(clock) {}

StatusPublisher::~StatusPublisher() {
  {
    std::lock_guard lock(watch_mu_);
    refresh_timer_.Stop();
  }
  {
    std::lock_guard lock(refresh_->mu);
    refresh_->stopping = true;
  }
  refresh_->due.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

bool StatusPublisher::FreshLocked() const {
  return !base::IsZero(computed_at_) && clock_.Since(computed_at_) < kStatusRecomputeInterval;
}

void StatusPublisher::Recompute(bool force) {
  std::lock_guard computing(compute_mu_);
  {
    std::lock_guard lock(published_mu_);
    if (!force && FreshLocked()) return;
    computing_ = true;
  }
  // Composed without the published document's lock: a computation reads the Core for up to
  // a second, and readers keep the last document meanwhile.
  guardianapi::Status next = compute_();
  std::lock_guard lock(published_mu_);
  computing_ = false;
  PublishLocked(std::move(next));
}

void StatusPublisher::PublishLocked(guardianapi::Status next) {
  computed_at_ = clock_.Now();
  auto digest = StatusDigest(next);
  if (!digest) base::Log("guardian_status_digest_failed err={}", digest.error().message());
  // A digest that cannot be taken counts as a change every time.
  if (digest && *digest == digest_) {
    status_ = std::move(next);
    status_.StatusGeneration = generation_;
    return;
  }
  digest_ = digest.value_or("");
  ++generation_;
  status_ = std::move(next);
  status_.StatusGeneration = generation_;
  changed_.notify_all();
  AnnounceLocked();
}

void StatusPublisher::AnnounceLocked() {
  std::lock_guard lock(watch_mu_);
  announced_ = generation_;
  published_once_ = true;
  watch_shutdown_ = shutdown_;
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (watch_shutdown_ || it->second.generation != announced_) {
      it->second.wake();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::function<void()> StatusPublisher::Watch(std::uint64_t client_generation, std::function<void()> wake) {
  std::lock_guard lock(watch_mu_);
  // Nothing published yet: the handler's read computes the first document.
  if (watch_shutdown_ || !published_once_ || announced_ != client_generation) {
    wake();
    return [] {};
  }
  const std::uint64_t id = next_watch_++;
  watchers_.emplace(id, Watcher{client_generation, std::move(wake)});
  ArmRefreshLocked(kStatusRecomputeInterval);
  return [this, id] { EndWatch(id); };
}

void StatusPublisher::EndWatch(std::uint64_t id) {
  std::lock_guard lock(watch_mu_);
  watchers_.erase(id);
  if (watchers_.empty() && refresh_armed_) {
    refresh_timer_.Stop();
    refresh_armed_ = false;
  }
}

void StatusPublisher::ArmRefreshLocked(base::Duration delay) {
  if (refresh_armed_) return;
  refresh_armed_ = true;
  if (!refresher_.joinable()) refresher_ = std::thread([this] { RefreshWatched(); });
  refresh_timer_ = clock_.AfterFunc(delay, [signal = refresh_] {
    {
      std::lock_guard lock(signal->mu);
      signal->fired = true;
    }
    signal->due.notify_all();
  });
}

// Computes on a thread of its own: a computation reads the Core for up to a second, which
// neither the server's loop nor the process's timer thread may wait for.
void StatusPublisher::RefreshWatched() {
  while (true) {
    {
      std::unique_lock lock(refresh_->mu);
      refresh_->due.wait(lock, [&] { return refresh_->fired || refresh_->stopping; });
      if (refresh_->stopping) return;
      refresh_->fired = false;
    }
    // A reader may have computed the document meanwhile: then it is due 3 s after that.
    Recompute(false);
    std::lock_guard published(published_mu_);
    const base::Duration due = std::max<base::Duration>(
        kStatusRecomputeInterval - clock_.Since(computed_at_), std::chrono::milliseconds(100));
    std::lock_guard lock(watch_mu_);
    refresh_armed_ = false;
    if (!watchers_.empty()) ArmRefreshLocked(due);
  }
}

PublishedStatus StatusPublisher::TakeLocked() { return {status_, generation_}; }

PublishedStatus StatusPublisher::Current() {
  {
    std::lock_guard lock(published_mu_);
    if (FreshLocked() || (computing_ && generation_ > 0)) return TakeLocked();
  }
  Recompute(false);
  std::lock_guard lock(published_mu_);
  return TakeLocked();
}

void StatusPublisher::Poke() { Recompute(true); }

void StatusPublisher::BeginShutdown() {
  {
    std::lock_guard lock(published_mu_);
    shutdown_ = true;
    AnnounceLocked();
  }
  changed_.notify_all();
}

PublishedStatus StatusPublisher::Wait(const base::Context& ctx, std::uint64_t client_generation,
                                      base::Duration timeout) {
  const base::TimePoint deadline = clock_.Now() + ClampWatchTimeout(timeout);
  while (true) {
    PublishedStatus taken = Current();
    {
      std::lock_guard lock(published_mu_);
      if (shutdown_) return taken;
    }
    if (taken.generation != client_generation) return taken;
    const base::Duration left = clock_.Until(deadline);
    if (left <= base::Duration::zero()) return taken;

    // The timer and the context's end wake this waiter through the same condition the
    // generation does; both are armed before the lock is taken, since either may fire at once.
    auto timer_fired = std::make_shared<std::atomic<bool>>(false);
    auto wake = [this, timer_fired] {
      { std::lock_guard lock(published_mu_); }
      changed_.notify_all();
    };
    base::Timer timer =
        clock_.AfterFunc(std::min(left, kStatusRecomputeInterval), [timer_fired, wake] {
          timer_fired->store(true);
          wake();
        });
    base::DoneRegistration on_done = ctx.OnDone(wake);
    bool ended = false;
    {
      std::unique_lock lock(published_mu_);
      changed_.wait(lock, [&] {
        return generation_ != taken.generation || shutdown_ || ctx.Done() || timer_fired->load();
      });
      ended = shutdown_ || ctx.Done();
    }
    timer.Stop();
    on_done.Release();
    if (ended) return taken;
  }
}

}  // namespace trelm::guardian
