/*
 * Tests the pointer holder first on one thread, for what counts as the same value, then under
 * contention. The threaded tests rely on totals that come out exact only if the lock works: a lost
 * update lowers the sum, and a snapshot never freed leaves the live count above zero.
 */
#include "base/atomic_shared_ptr.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

TEST(AtomicSharedPtr, CompareExchangeNeedsTheSamePointerFromTheSameOwner) {
  auto first = std::make_shared<int>(1);
  AtomicSharedPtr<int> holder(first);

  // Equal contents at another address: the comparison is by pointer, so this must fail.
  auto stale = std::make_shared<int>(1);
  EXPECT_FALSE(holder.CompareExchange(stale, std::make_shared<int>(2)));
  EXPECT_EQ(stale, first);  // a failed exchange hands back the current value

  // Same address, another owner: not the value that was read.
  auto other_owner = std::shared_ptr<int>(std::make_shared<int>(0), first.get());
  EXPECT_FALSE(holder.CompareExchange(other_owner, std::make_shared<int>(3)));
  EXPECT_EQ(holder.Load(), first);

  auto second = std::make_shared<int>(4);
  // The failed attempts left the holder unchanged, so first still matches.
  EXPECT_TRUE(holder.CompareExchange(first, second));
  EXPECT_EQ(holder.Load(), second);
  EXPECT_EQ(holder.Exchange(nullptr), second);
  EXPECT_EQ(holder.Load(), nullptr);
}

TEST(AtomicSharedPtr, ConcurrentCompareExchangesLoseNoUpdate) {
  AtomicSharedPtr<const int> counter(std::make_shared<const int>(0));
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto seen = counter.Load();
        // A failed exchange reloads seen, so the retry adds 1 to the newest value. With no update
        // lost, the sum is 4 * 5000 = 20000.
        while (!counter.CompareExchange(seen, std::make_shared<const int>(*seen + 1))) {
        }
      }
    });
  }
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(*counter.Load(), kThreads * kEach);
}

// Readers racing a writer see whole snapshots, and every replaced snapshot is freed.
TEST(AtomicSharedPtr, ReadersSeeWholeSnapshotsAndNoneLeaks) {
  // Both fields get the same number, so a reader that finds them different has seen a torn or
  // freed snapshot.
  struct Snapshot {
    Snapshot(long v, std::atomic<long>& live) : a(v), b(v), live(live) { ++live; }
    ~Snapshot() { --live; }
    long a, b;
    std::atomic<long>& live;
  };
  // Declared outside the block because snapshot destructors still write to live as the holder goes
  // away.
  std::atomic<long> live{0};
  std::atomic<long> torn{0};
  {
    AtomicSharedPtr<const Snapshot> current(std::make_shared<const Snapshot>(0, live));
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (writing) {
          auto s = current.Load();
          if (s->a != s->b) ++torn;
        }
      });
    }
    for (long v = 1; v <= 20000; ++v) current.Store(std::make_shared<const Snapshot>(v, live));
    writing = false;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(current.Load()->a, 20000);
    // The readers have joined and dropped their copies, so only the last stored snapshot remains.
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace trelm::base
