/*
 * Queues connections and counts them per application once the owner of their port is known. Note
 * stamps and queues them under mu_ and starts a background task if none runs; on each tick Run
 * calls ResolveOnce, which takes the whole queue, looks up the owners and feeds the named ones to
 * the tally. The task ends when a tick finds the queue empty, and running_ tells Note to start
 * another.
 */
#include "supervisor/attribution/app_fanout.h"

#include <exception>

#include "base/log.h"

namespace trelm::supervisor {

namespace {
constexpr std::size_t kBackgroundCacheMax = 1024;
}  // namespace

AppFanout::AppFanout(std::shared_ptr<const AppSource> src, appattr::BundleFlagReader bundle_flags,
                     base::Clock& clock, std::chrono::nanoseconds interval)
    : src_(std::move(src)),
      bundle_flags_(std::move(bundle_flags)),
      clock_(clock),
      interval_(interval),
      life_(base::WithCancel(base::Context::Background(clock))) {}

AppFanout::~AppFanout() {
  life_.cancel();
  base::Thread resolver;
  {
    // Only the move needs the lock. Joining under mu_ would deadlock, because the task takes mu_
    // itself before it ends.
    std::lock_guard lock(mu_);
    resolver = std::move(resolver_);
  }
  if (resolver.Joinable()) resolver.Join();
}

void AppFanout::Note(appattr::PortKey key, std::string_view dest) {
  if (dest.empty()) return;
  std::lock_guard lock(mu_);
  if (pending_.size() >= kAppFanoutPendingMax) return;
  pending_.push_back({key, std::string(dest), clock_.Now()});
  if (running_ || interval_ <= std::chrono::nanoseconds::zero()) return;
  running_ = true;
  // A task that cleared running_ only returns afterwards, so this join is short.
  if (resolver_.Joinable()) resolver_.Join();
  resolver_ = base::Thread(base::ThreadName{"app-fanout"}, [this] { Run(); });
}

std::vector<appattr::FanoutCount> AppFanout::Counts() {
  std::lock_guard lock(mu_);
  return tally_.Counts(clock_.Now());
}

void AppFanout::Run() {
  base::Ticker ticker(clock_, interval_);
  while (ticker.Wait(life_.ctx)) {
    try {
      if (!ResolveOnce()) return;
    } catch (const std::exception& fault) {
      base::Log("appfanout: the background attributor panicked (contained): {}", fault.what());
      std::lock_guard lock(mu_);
      running_ = false;
      return;
    }
  }
  std::lock_guard lock(mu_);
  running_ = false;
}

bool AppFanout::ResolveOnce() {
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping the queue out lets Note go on queueing while the owner lookup runs without the
    // lock.
    taken.swap(pending_);
    if (taken.empty()) {
      // Cleared in the same hold that saw the empty queue, so a Note that comes next starts a new
      // task and its entry is not stranded.
      running_ = false;
      return false;
    }
  }
  const auto owners = src_->OwnersByPort();
  const base::TimePoint now = clock_.Now();
  struct Resolved {
    Pending p;
    std::string name;
    bool background;
  };
  std::vector<Resolved> resolved;
  std::vector<Pending> retries;
  for (Pending& p : taken) {
    const appattr::Owner* owner = nullptr;
    // A failed lookup counts as no owner for every entry, so each is retried until it is two
    // seconds old.
    if (owners) {
      const auto found = owners->find(p.key);
      if (found != owners->end() && !found->second.Name.empty()) owner = &found->second;
    }
    if (owner != nullptr) {
      const bool background = BackgroundOf(owner->ExecPath);
      resolved.push_back({std::move(p), owner->Name, background});
    } else if (now - p.at < kAppFanoutPendingTTL) {
      retries.push_back(std::move(p));
    }
  }
  std::lock_guard lock(mu_);
  for (const Resolved& r : resolved) tally_.Observe(r.p.at, r.name, r.name, r.background, r.p.dest);
  // The oldest retries go first when the queue cannot hold them all.
  const std::size_t room = kAppFanoutPendingMax - std::min(pending_.size(), kAppFanoutPendingMax);
  if (retries.size() > room) retries.resize(room);
  retries.insert(retries.end(), std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
  pending_ = std::move(retries);
  return true;
}

bool AppFanout::BackgroundOf(const std::string& exec_path) {
  if (const auto cached = background_.find(exec_path); cached != background_.end()) {
    return cached->second;
  }
  const bool background = appattr::ExecIsBackground(exec_path, bundle_flags_);
  // A full cache evicts nothing; further paths are worked out again each time.
  if (background_.size() < kBackgroundCacheMax) background_.emplace(exec_path, background);
  return background;
}

}  // namespace trelm::supervisor
