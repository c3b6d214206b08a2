/*
 * Fills the stack's memory up to the ceiling through the C entry points, checks that further
 * requests are refused, then frees one block and expects an equal one to fit.
 */
#include "tun/stack_memory.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tun/engine.h"

extern "C" {
void* trelm_lwip_malloc(size_t size);
void* trelm_lwip_calloc(size_t count, size_t size);
void trelm_lwip_free(void* payload);
}

namespace trelm::tun {
namespace {

TEST(StackMemoryTest, AllocationsStopAtTheCeilingAndResumeWhenMemoryIsGivenBack) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::size_t before = StackMemoryInUse();
  // The loop tries one block more than the ceiling could hold even without headers, so it must end
  // on a refusal.
  std::vector<void*> blocks;
  // Large blocks are mapped, not touched: this costs address space, not memory.
  for (std::size_t i = 0; i <= kStackMemoryCeiling / kBlock; ++i) {
    void* block = trelm_lwip_malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
  }
  EXPECT_LT(blocks.size(), kStackMemoryCeiling / kBlock + 1) << "the ceiling was passed";
  EXPECT_GT(blocks.size(), kStackMemoryCeiling / kBlock - 2);
  EXPECT_LE(StackMemoryInUse(), kStackMemoryCeiling);
  EXPECT_EQ(trelm_lwip_calloc(kBlock, 1), nullptr);
  // Four times SIZE_MAX / 2 does not fit in size_t, so this is refused whatever room is left.
  EXPECT_EQ(trelm_lwip_calloc(SIZE_MAX / 2, 4), nullptr) << "an overflowing size is refused";

  trelm_lwip_free(blocks.back());
  blocks.pop_back();
  auto* zeroed = static_cast<unsigned char*>(trelm_lwip_calloc(kBlock / 2, 2));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(zeroed[0], 0);
  EXPECT_EQ(zeroed[kBlock - 1], 0);
  blocks.push_back(zeroed);
  for (void* block : blocks) trelm_lwip_free(block);
  // Refused requests must have left nothing in the count either.
  EXPECT_EQ(StackMemoryInUse(), before);
}

}  // namespace
}  // namespace trelm::tun
