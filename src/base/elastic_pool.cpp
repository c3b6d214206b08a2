#include "base/elastic_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/thread.h"

namespace trelm::base {

// Idle threads wait each on its own condition, and the one that went idle last takes the
// next job: the others stay without work, so threads beyond what the load needs reach their
// idle end even while jobs keep coming.
struct ElasticPool::Shared : std::enable_shared_from_this<Shared> {
  struct Slot {
    Thread thread;
    std::condition_variable wake;
    bool running = false;  // false once its thread has left the lock for good
    bool woken = false;    // taken off the idle stack for a job
  };
  using Job = std::function<void()>;

  explicit Shared(ElasticPoolOptions o) : options(std::move(o)) {
    options.max_threads = std::max<std::size_t>(1, options.max_threads);
    if (options.lane_shares.empty()) options.lane_shares = {options.max_threads};
    lanes.resize(options.lane_shares.size());
    running_in.resize(options.lane_shares.size());
    for (std::size_t i = 0; i < options.max_threads; ++i) {
      slots.push_back(std::make_unique<Slot>());
    }
  }

  ElasticPoolOptions options;
  std::mutex mu;  // guards everything below
  std::vector<std::deque<Job>> lanes;
  std::vector<std::size_t> running_in;  // jobs running, per lane
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::size_t> idle_stack;  // the slots of threads waiting for a job, latest last
  std::size_t waiting = 0;              // jobs in every lane
  std::size_t idle = 0;                 // threads not running a job
  bool stopping = false;
  bool spill_armed = false;
  Timer spill_timer;

  std::size_t AliveLocked() const {
    return static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(), [](const auto& s) { return s->running; }));
  }

  // The first lane with a job that its share lets start; a lane's share covers its own jobs
  // and those of the lanes after it.
  std::optional<std::size_t> NextLaneLocked() const {
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      if (lanes[lane].empty()) continue;
      std::size_t running = 0;
      for (std::size_t below = lane; below < lanes.size(); ++below) running += running_in[below];
      if (running < options.lane_shares[lane]) return lane;
    }
    return std::nullopt;
  }

  // Takes the job unless it is refused; a refused one is left to the caller to drop outside
  // the lock. `wake` is the idle thread to notify once the lock is let go, if any.
  bool PostLocked(Job& job, std::size_t lane, std::condition_variable*& wake) {
    if (stopping || waiting >= options.max_waiting) return false;
    lanes[std::min(lane, lanes.size() - 1)].push_back(std::move(job));
    ++waiting;
    if (idle < waiting) {
      if (options.spill_after.count() == 0 || AliveLocked() == 0) {
        StartLocked();
      } else {
        ArmSpillLocked();
      }
    }
    // Also when no thread could start: an idle one held back by a share may take this job.
    if (waiting > OnTheirWayLocked()) wake = TakeLatestIdleLocked();
    return true;
  }

  // Idle threads that are not waiting on the stack: starting, or woken for a job.
  std::size_t OnTheirWayLocked() const { return idle - idle_stack.size(); }

  // The idle thread that went idle last, taken off the stack for a job: the caller notifies
  // its condition, after letting go of the lock so that it does not wake only to wait for it.
  std::condition_variable* TakeLatestIdleLocked() {
    if (idle_stack.empty()) return nullptr;
    Slot& slot = *slots[idle_stack.back()];
    idle_stack.pop_back();
    slot.woken = true;
    return &slot.wake;
  }

  bool StartLocked() {
    auto free = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return !s->running; });
    if (free == slots.end()) return false;
    (*free)->running = true;
    ++idle;
    // Replacing joins the slot's thread that ended for idleness, which needs the lock no more.
    const auto at = static_cast<std::size_t>(free - slots.begin());
    (*free)->thread = Thread(ThreadName{options.name}, [this, at] { Work(at); });
    return true;
  }

  void ArmSpillLocked() {
    if (spill_armed) return;
    spill_armed = true;
    spill_timer = RealClock().AfterFunc(options.spill_after, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Spill();
    });
  }

  // Starts a thread for each job that has waited out the spill grace without one.
  void Spill() {
    std::lock_guard lock(mu);
    spill_armed = false;
    if (stopping) return;
    while (idle < waiting) {
      if (!StartLocked()) break;
    }
  }

  // Runs one job of `lane`, with `lock` on mu held before and after.
  void RunLocked(std::unique_lock<std::mutex>& lock, std::size_t lane) {
    Job job = std::move(lanes[lane].front());
    lanes[lane].pop_front();
    --waiting;
    --idle;
    ++running_in[lane];
    // A job that waits with no thread on its way to it may start beside this one (the share
    // a finished job freed may let more than one start).
    std::condition_variable* wake =
        NextLaneLocked() && waiting > OnTheirWayLocked() ? TakeLatestIdleLocked() : nullptr;
    lock.unlock();
    if (wake) wake->notify_one();
    job();
    job = nullptr;
    lock.lock();
    --running_in[lane];
    ++idle;
  }

  // False once the thread has waited its idle end without a job.
  bool AwaitJobLocked(std::unique_lock<std::mutex>& lock, std::size_t at) {
    Slot& slot = *slots[at];
    idle_stack.push_back(at);
    slot.woken = false;
    const bool woken = slot.wake.wait_for(lock, options.idle_end,
                                          [&] { return stopping || slot.woken; });
    if (!slot.woken) std::erase(idle_stack, at);
    // A job held back by its lane's share keeps the thread: it may start once a share frees.
    return woken || waiting > 0;
  }

  void Work(std::size_t at) {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (const auto lane = NextLaneLocked()) {
        RunLocked(lock, *lane);
      } else if (!AwaitJobLocked(lock, at)) {
        break;
      }
    }
    --idle;
    slots[at]->running = false;
  }

  std::vector<Job> StopLocked() {
    stopping = true;
    spill_timer.Stop();
    std::vector<Job> dropped;
    for (auto& lane : lanes) {
      std::move(lane.begin(), lane.end(), std::back_inserter(dropped));
      lane.clear();
    }
    waiting = 0;
    for (const auto& slot : slots) slot->wake.notify_all();
    return dropped;
  }
};

ElasticPool::ElasticPool(ElasticPoolOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

ElasticPool::~ElasticPool() {
  std::vector<Shared::Job> dropped;
  {
    std::lock_guard lock(shared_->mu);
    dropped = shared_->StopLocked();
  }
  for (const auto& slot : shared_->slots) {
    if (slot->thread.Joinable()) slot->thread.Join();
  }
}

bool ElasticPool::Post(std::function<void()> job, std::size_t lane) {
  std::condition_variable* wake = nullptr;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->PostLocked(job, lane, wake)) return false;
  }
  if (wake) wake->notify_one();
  return true;
}

std::size_t ElasticPool::Threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->AliveLocked();
}

}  // namespace trelm::base
