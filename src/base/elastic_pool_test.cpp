#include "base/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/defer.h"

namespace trelm::base {
namespace {

using namespace std::chrono_literals;

// Jobs that wait until opened.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++left_;
      cv_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  bool WaitLeft(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return left_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int left_ = 0;
  bool open_ = false;
};

bool WaitForThreads(const ElasticPool& pool, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct PoolCase {
  std::string name;
  ElasticPoolOptions options;
  std::size_t lane;
  int posted;           // jobs posted, each held at the gate
  int accepted;         // of them, the ones the pool takes
  int started;          // of them, the ones that start before the gate opens
  std::size_t threads;  // the threads alive while they are held
};

// The three users' policies: the DNS pools (threads at once, a bounded queue), the HTTP
// server's (lanes with shares) and the periodic jobs' (another thread only after a grace).
ElasticPoolOptions Policy(std::size_t threads, std::size_t waiting,
                          std::chrono::milliseconds spill = 0ms,
                          std::vector<std::size_t> shares = {}) {
  return {.name = "test-pool",
          .max_threads = threads,
          .idle_end = 50ms,
          .max_waiting = waiting,
          .spill_after = spill,
          .lane_shares = std::move(shares)};
}

class ElasticPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ElasticPoolTest, ThreadsComeWithJobsWithinThePolicyAndEndAtRest) {
  const PoolCase& c = GetParam();
  Gate gate;  // outlives the pool, whose threads run its jobs
  ElasticPool pool(c.options);
  base::Defer open([&] { gate.Open(); });
  EXPECT_EQ(pool.Threads(), 0u) << "a pool at rest holds no thread";
  int accepted = 0;
  for (int i = 0; i < c.posted; ++i) {
    if (pool.Post(gate.Job(), c.lane)) ++accepted;
    // Each job that is to start has started before the next comes.
    if (i < c.started) {
      ASSERT_TRUE(gate.WaitEntered(i + 1)) << "job " << i;
    }
  }
  EXPECT_EQ(accepted, c.accepted);
  ASSERT_TRUE(WaitForThreads(pool, c.threads)) << pool.Threads() << " threads";
  std::this_thread::sleep_for(200ms);  // four idle ends, and a short grace many times over
  EXPECT_EQ(gate.Entered(), c.started);
  EXPECT_EQ(pool.Threads(), c.threads) << "a thread of a held-back job ended";

  gate.Open();
  ASSERT_TRUE(gate.WaitLeft(c.accepted)) << "the waiting jobs ran on the threads there were";
  EXPECT_TRUE(WaitForThreads(pool, 0)) << pool.Threads() << " threads left at rest";
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.Post([&] { ran = true; }, c.lane));
  EXPECT_TRUE(WaitForThreads(pool, 0));
  EXPECT_TRUE(ran) << "a pool that went to rest takes jobs again";
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ElasticPoolTest,
    ::testing::Values(
        PoolCase{"AThreadPerJobUpToTheBound", Policy(4, 100), 0, 10, 10, 4, 4},
        PoolCase{"AFullQueueRefuses", Policy(1, 2), 0, 5, 3, 1, 1},
        PoolCase{"ABusyThreadHoldsTheOthersUntilTheGrace", Policy(4, 4, 10min), 0, 3, 3, 1, 1},
        PoolCase{"AfterTheGraceAnotherThreadStarts", Policy(4, 4, 20ms), 0, 3, 3, 3, 3},
        PoolCase{"ALaneFillsOnlyItsShare", Policy(2, 100, 0ms, {2, 2, 1}), 2, 2, 2, 1, 2},
        PoolCase{"TheTopLaneFillsAll", Policy(2, 100, 0ms, {2, 2, 1}), 0, 2, 2, 2, 2}),
    [](const auto& info) { return info.param.name; });

// Waiting jobs start in lane order once a thread frees.
TEST(ElasticPool, WaitingJobsStartByLane) {
  Gate gate;
  ElasticPool pool(Policy(1, 100, 0ms, {1, 1, 1}));
  base::Defer open([&] { gate.Open(); });
  ASSERT_TRUE(pool.Post(gate.Job(), 0));
  ASSERT_TRUE(gate.WaitEntered(1));
  std::mutex mu;
  std::string order;
  for (const std::size_t lane : {2, 1, 0, 2}) {
    ASSERT_TRUE(pool.Post(
        [&, lane] {
          std::lock_guard lock(mu);
          order += std::to_string(lane);
        },
        lane));
  }
  gate.Open();
  ASSERT_TRUE(gate.WaitLeft(1));
  ASSERT_TRUE(WaitForThreads(pool, 0));
  EXPECT_EQ(order, "0122");
}

// The thread that went idle last takes the next job, so a thread the load no longer needs
// ends even while jobs keep coming more often than the idle end.
TEST(ElasticPool, ASurplusThreadEndsUnderASteadyTrickle) {
  Gate gate;
  ElasticPool pool({.name = "test-pool", .max_threads = 2, .idle_end = 300ms});
  base::Defer open([&] { gate.Open(); });
  ASSERT_TRUE(pool.Post(gate.Job()));
  ASSERT_TRUE(pool.Post(gate.Job()));
  ASSERT_TRUE(gate.WaitEntered(2));
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  ASSERT_TRUE(gate.WaitLeft(2));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() == 2 && std::chrono::steady_clock::now() < until) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Post([&] { done.set_value(); }));
    done.get_future().wait();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.Threads(), 1u) << "jobs taken in turns kept a thread the load does not need";
}

}  // namespace
}  // namespace trelm::base
