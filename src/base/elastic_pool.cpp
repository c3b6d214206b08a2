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

struct ElasticPool::Shared : std::enable_shared_from_this<Shared> {
  struct Slot {
    Thread thread;
    bool running = false;  // false once its thread has left the lock for good
  };
  using Job = std::function<void()>;

  explicit Shared(ElasticPoolOptions o) : options(std::move(o)) {
    options.max_threads = std::max<std::size_t>(1, options.max_threads);
    if (options.lane_shares.empty()) options.lane_shares = {options.max_threads};
    lanes.resize(options.lane_shares.size());
    running_in.resize(options.lane_shares.size());
    slots.resize(options.max_threads);
  }

  ElasticPoolOptions options;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::deque<Job>> lanes;
  std::vector<std::size_t> running_in;  // jobs running, per lane
  std::vector<Slot> slots;
  std::size_t waiting = 0;  // jobs in every lane
  std::size_t idle = 0;     // threads waiting for a job
  bool stopping = false;
  bool spill_armed = false;
  Timer spill_timer;

  bool Laned() const { return lanes.size() > 1; }

  std::size_t AliveLocked() const {
    return static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.running; }));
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
  // the lock.
  bool PostLocked(Job& job, std::size_t lane) {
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
    return true;
  }

  bool StartLocked() {
    auto free = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.running; });
    if (free == slots.end()) return false;
    free->running = true;
    ++idle;
    // Replacing joins the slot's thread that ended for idleness, which needs the lock no more.
    const auto at = static_cast<std::size_t>(free - slots.begin());
    free->thread = Thread(ThreadName{options.name}, [this, at] { Work(at); });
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
    cv.notify_all();
  }

  void Work(std::size_t at) {
    std::unique_lock lock(mu);
    for (;;) {
      std::optional<std::size_t> lane;
      const bool woke = cv.wait_for(lock, options.idle_end, [&] {
        if (stopping) return true;
        lane = NextLaneLocked();
        return lane.has_value();
      });
      if (stopping) break;
      if (!woke) {
        // A job held back by its lane's share keeps the thread: it may start once a share
        // frees.
        if (waiting > 0) continue;
        break;
      }
      Job job = std::move(lanes[*lane].front());
      lanes[*lane].pop_front();
      --waiting;
      --idle;
      ++running_in[*lane];
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running_in[*lane];
      ++idle;
      // The share it held may let a job of another lane start.
      if (Laned()) cv.notify_all();
    }
    --idle;
    slots[at].running = false;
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
  shared_->cv.notify_all();
  for (auto& slot : shared_->slots) {
    if (slot.thread.Joinable()) slot.thread.Join();
  }
}

bool ElasticPool::Post(std::function<void()> job, std::size_t lane) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mu);
    if (!s.PostLocked(job, lane)) return false;
  }
  if (s.Laned()) {
    s.cv.notify_all();
  } else {
    s.cv.notify_one();
  }
  return true;
}

std::size_t ElasticPool::Threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->AliveLocked();
}

}  // namespace trelm::base
