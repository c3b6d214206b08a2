/*
 * Checks a thread pool that grows on demand. Blocked work items hold the thread count still while
 * it is read, and polling covers the counts that change in their own time. The latch and the
 * polling both give up after ten seconds.
 */
#include "tun/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace trelm::tun {
namespace {

using namespace std::chrono_literals;

// Holds every work item that reaches it until opened, counting those waiting.
class Latch {
 public:
  void Hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    // Holders and WaitHeld sleep on the same condition variable, so waking just one could wake
    // another holder and leave WaitHeld asleep.
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Counts arrivals and never goes down, so items that pass after the opening are counted too.
  int held_ = 0;
  bool open_ = false;
};

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkerPoolTest, StartsThreadsOnlyForWaitingWorkAndNeverMoreThanItsBound) {
  constexpr std::size_t kMax = 4;
  WorkerPool pool(kMax, 10s);
  EXPECT_EQ(pool.threads(), 0u) << "threads before any work";

  Latch latch;
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < 3 * kMax; ++i) {
    boost::asio::post(pool, [&] {
      latch.Hold();
      ++done;
    });
  }
  // Every thread is busy at once, and the work beyond them waits instead of starting more.
  ASSERT_TRUE(latch.WaitHeld(kMax));
  EXPECT_EQ(pool.threads(), kMax);
  // WaitHeld proves at least 4 arrivals; this shows that no fifth item got a thread.
  EXPECT_EQ(latch.held(), static_cast<int>(kMax));
  latch.Open();
  pool.join();
  EXPECT_EQ(done.load(), static_cast<int>(3 * kMax));
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPoolTest, AFreeThreadTakesTheNextWorkAndIdleThreadsEnd) {
  WorkerPool pool(8, 50ms);
  std::atomic<int> done{0};
  boost::asio::post(pool, [&] { ++done; });
  ASSERT_TRUE(WaitFor([&] { return done == 1; }));
  // The thread that ran it is free: work one at a time never needs a second.
  for (int i = 0; i < 20; ++i) {
    // The count rises inside the work item, before its thread is free again. Posting on the count
    // alone could find no free thread and start a second one.
    ASSERT_TRUE(WaitFor([&] { return pool.free_threads() == 1; }));
    boost::asio::post(pool, [&] { ++done; });
    // The first item made the count 1, so round i = 0 waits for 2 and round i = 19 for 21.
    ASSERT_TRUE(WaitFor([&] { return done == i + 2; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
  EXPECT_TRUE(WaitFor([&] { return pool.threads() == 0; })) << "an idle thread did not end";
  // Work after that starts a thread again.
  boost::asio::post(pool, [&] { ++done; });
  EXPECT_TRUE(WaitFor([&] { return done == 22; }));
}

TEST(WorkerPoolTest, JoinRunsEverythingQueuedAndMoveOnlyWorkIsTaken) {
  WorkerPool pool(2, 10s);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    auto owned = std::make_unique<int>(i);
    // The unique_ptr makes the closure move-only. Each value from 0 to 49 is >= 0 and adds 1,
    // which gives 50.
    boost::asio::post(pool, [&done, owned = std::move(owned)] { done += *owned >= 0; });
  }
  pool.join();
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace trelm::tun
