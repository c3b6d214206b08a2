/*
 * Checks the pool's limits on threads and queue length, and that idle threads end. A Gate holds
 * jobs inside the workers, so the tests know which jobs run and which wait before they count.
 */
#include "dns/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/defer.h"

namespace trelm::dns {
namespace {

using namespace std::chrono_literals;

// Jobs that wait until opened.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      // Counts every job that ever entered and never goes down, so WaitEntered(10) means ten jobs
      // have started in total.
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Polls, since the pool does not signal when a thread ends, and gives up after ten seconds.
bool WaitForThreads(const WorkPool& pool, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkPoolTest, ThreadsComeWithJobsStayWithinTheBoundAndEndAtRest) {
  Gate gate;  // outlives the pool, whose threads run its jobs
  WorkPool pool("test-pool", 4, 100, 50ms);
  EXPECT_EQ(pool.Threads(), 0u) << "a pool at rest holds no thread";
  // If an ASSERT returns early, this opens the gate before the pool's destructor joins the
  // workers, which would otherwise wait forever.
  base::Defer open([&] { gate.Open(); });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.TryPost(gate.Job()));
  // Four jobs now block the four threads, and the other six are still queued.
  ASSERT_TRUE(gate.WaitEntered(4));
  EXPECT_EQ(pool.Threads(), 4u);
  gate.Open();
  ASSERT_TRUE(gate.WaitEntered(10)) << "the queued jobs ran on the threads there were";
  EXPECT_TRUE(WaitForThreads(pool, 0)) << pool.Threads() << " threads left at rest";
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.TryPost([&] { ran = true; }));
  EXPECT_TRUE(WaitForThreads(pool, 0));
  EXPECT_TRUE(ran) << "a pool that went to rest takes jobs again";
}

TEST(WorkPoolTest, AFullQueueRefusesTheJobAndKeepsTheOthers) {
  Gate gate;
  std::atomic<int> ran = 0;
  WorkPool pool("test-pool", 1, 2);
  base::Defer open([&] { gate.Open(); });
  ASSERT_TRUE(pool.TryPost(gate.Job()));
  // The first job must have left the queue, or it would take one of the two places counted below.
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  // Adds 100 so that a wrongly accepted job stands out from the two that add one each.
  EXPECT_FALSE(pool.TryPost([&] { ran += 100; })) << "the queue holds two";
  gate.Open();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ran < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ran, 2);
  EXPECT_LT(ran, 100) << "the refused job ran";
}

}  // namespace
}  // namespace trelm::dns
