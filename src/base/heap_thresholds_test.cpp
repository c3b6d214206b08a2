#include "base/heap_thresholds.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

#if defined(__GLIBC__)
// The main thread's heap grows by sbrk, so its end shows what the allocator gave back.
TEST(HeapThresholds, FreeingTheTopOfTheHeapKeepsItsPagesUntilATrim) {
  KeepFreedHeapUntilTrimmed();
  // 16 MiB of blocks under glibc's default mmap threshold, far over its default trim threshold.
  constexpr std::size_t kBlock = 64 << 10;
  std::vector<void*> blocks;
  for (int i = 0; i < 256; ++i) {
    blocks.push_back(std::malloc(kBlock));
    std::memset(blocks.back(), 1, kBlock);
  }
  const void* end = ::sbrk(0);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  EXPECT_EQ(::sbrk(0), end) << "freeing trimmed the heap by itself";
  ::malloc_trim(0);
  EXPECT_LT(::sbrk(0), end) << "a deliberate trim still returns the pages";
}
#endif

}  // namespace
}  // namespace trelm::base
