#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/defer.h"
#include "base/http_server_core.h"

namespace trelm::base::http {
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

bool WaitForThreads(WorkerPool& pool, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpWorkerPool, ThreadsComeWithJobsStayWithinTheLimitAndEndAtRest) {
  Gate gate;  // outlives the pool, whose threads run its jobs
  WorkerPool pool(4, 50ms);
  base::Defer open([&] { gate.Open(); });
  EXPECT_EQ(pool.Threads(), 0u);
  for (int i = 0; i < 6; ++i) pool.Submit(Lane::kRoot, gate.Job());
  ASSERT_TRUE(gate.WaitEntered(4));
  EXPECT_EQ(pool.Threads(), 4u);
  gate.Open();
  ASSERT_TRUE(gate.WaitEntered(6));
  EXPECT_TRUE(WaitForThreads(pool, 0)) << pool.Threads() << " threads left at rest";
  std::atomic<bool> ran = false;
  pool.Submit(Lane::kOther, [&] { ran = true; });
  EXPECT_TRUE(WaitForThreads(pool, 0));
  EXPECT_TRUE(ran) << "a pool that went to rest takes jobs again";
}

// Others' jobs may hold only half the threads: the rest wait past the idle limit on threads
// that stay, and start as soon as a share frees.
TEST(HttpWorkerPool, AJobHeldBackByItsShareKeepsAThreadPastTheIdleLimit) {
  Gate gate;
  WorkerPool pool(2, 20ms);
  base::Defer open([&] { gate.Open(); });
  pool.Submit(Lane::kOther, gate.Job());
  ASSERT_TRUE(gate.WaitEntered(1));
  std::atomic<bool> ran = false;
  pool.Submit(Lane::kOther, [&] { ran = true; });
  std::this_thread::sleep_for(200ms);  // ten idle limits
  EXPECT_FALSE(ran) << "others' share is one thread";
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  EXPECT_TRUE(WaitForThreads(pool, 0));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace trelm::base::http
