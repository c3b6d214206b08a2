/*
 * Checks the flow block allocator from outside by two signs: mark bytes written into blocks must
 * survive until they are freed, so overlapping blocks show, and the total of mapped regions must
 * move as expected. Each test takes a settled region total first and compares later totals with
 * it, so its own blocks must be freed before the final settled comparison.
 */
#include "tun/flow_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"

namespace trelm::tun {
namespace {

struct Block {
  unsigned char* data;
  std::size_t size;
};

// A failed allocation comes back as null data, left for the caller to assert on.
Block Filled(std::size_t size, unsigned char mark) {
  auto* data = static_cast<unsigned char*>(FlowAllocate(size));
  if (data != nullptr) std::memset(data, mark, size);
  return {data, size};
}

bool Holds(const Block& block, unsigned char mark) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.data[i] != mark) return false;
  }
  return true;
}

// Other tests of this binary may hold blocks: only regions this test adds are its own.
std::size_t SettledRegionBytes() {
  // Empty regions stay mapped until released, so without this call earlier frees would still
  // count.
  ReleaseEmptyFlowRegions();
  return FlowRegionBytes();
}

TEST(FlowMemoryTest, BlocksOfEverySizeKeepTheirBytesAndTheirRegionsGoBackOnceFreed) {
  const std::size_t before = SettledRegionBytes();
  std::vector<Block> blocks;
  for (int round = 0; round < 40; ++round) {
    // Steps widen with size: 0 to 7 one by one, then 9, 11, 13, 15, 18. Size 0 still gets a real
    // block.
    for (std::size_t size = 0; size <= kFlowBlockMax; size += 1 + size / 7) {
      // The mark is the block's index modulo 256, which the check below recomputes.
      blocks.push_back(Filled(size, static_cast<unsigned char>(blocks.size())));
      ASSERT_NE(blocks.back().data, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back().data) % alignof(std::max_align_t),
                0u);
    }
  }
  EXPECT_GT(FlowRegionBytes(), before);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(Holds(blocks[i], static_cast<unsigned char>(i))) << "block " << i << " overlaps";
  }
  for (const Block& block : blocks) FlowFree(block.data, block.size);
  EXPECT_EQ(SettledRegionBytes(), before);
}

TEST(FlowMemoryTest, OneLiveBlockKeepsOnlyItsRegionAndReusedBlocksAreZeroedOnRequest) {
  constexpr std::size_t kSize = 200;
  const std::size_t before = SettledRegionBytes();
  std::vector<Block> blocks;
  // With 16-byte granules, 200 rounds up to the 224-byte class; a 16 KiB region holds about 72 of
  // those, so 1000 blocks need about 14 regions.
  for (int i = 0; i < 1000; ++i) blocks.push_back(Filled(kSize, 0xab));
  const std::size_t grown = FlowRegionBytes() - before;
  ASSERT_GT(grown, 2 * kSize * 100) << "the blocks should span several regions";

  const Block survivor = blocks[500];
  for (const Block& block : blocks) {
    if (block.data != survivor.data) FlowFree(block.data, block.size);
  }
  const std::size_t kept = SettledRegionBytes() - before;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, grown / 10) << "empty regions stayed mapped";
  EXPECT_TRUE(Holds(survivor, 0xab));

  // The survivor's region has room and its freed blocks still carry 0xab, so this request can
  // reuse a dirty one.
  auto* zeroed = static_cast<unsigned char*>(FlowAllocateZeroed(kSize));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(Holds({zeroed, kSize}, 0)) << "a reused block was handed out dirty";
  FlowFree(zeroed, kSize);
  FlowFree(survivor.data, survivor.size);
  EXPECT_EQ(SettledRegionBytes(), before);
}

TEST(FlowMemoryTest, LargeBlocksComeFromTheHeap) {
  const std::size_t before = SettledRegionBytes();
  // One byte past the limit is the smallest size that bypasses the regions.
  constexpr std::size_t kLarge = kFlowBlockMax + 1;
  Block large = Filled(kLarge, 0x5a);
  auto* zeroed = static_cast<unsigned char*>(FlowAllocateZeroed(4 * kLarge));
  ASSERT_NE(large.data, nullptr);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(Holds({zeroed, 4 * kLarge}, 0));
  EXPECT_EQ(FlowRegionBytes(), before);
  FlowFree(large.data, large.size);
  FlowFree(zeroed, 4 * kLarge);
}

TEST(FlowMemoryTest, ThreadsAllocatingAndFreeingAtOnceNeverShareABlock) {
  constexpr int kThreads = 4;
  const std::size_t before = SettledRegionBytes();
  std::vector<int> broken(kThreads, 0);
  {
    std::vector<base::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &broken] {
        // Starting at 1 keeps marks distinct between threads and different from the zeros of fresh
        // pages.
        const auto mark = static_cast<unsigned char>(t + 1);
        std::vector<Block> held;
        for (int i = 0; i < 20000; ++i) {
          held.push_back(Filled(16 + static_cast<std::size_t>(i % 300), mark));
          if (held.size() < 64) continue;
          for (const Block& block : held) {
            broken[t] += !Holds(block, mark);
            FlowFree(block.data, block.size);
          }
          held.clear();
        }
        // 20000 is not a multiple of 64, so the last 32 blocks are still held here.
        for (const Block& block : held) {
          broken[t] += !Holds(block, mark);
          FlowFree(block.data, block.size);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
  EXPECT_EQ(SettledRegionBytes(), before);
}

}  // namespace
}  // namespace trelm::tun
