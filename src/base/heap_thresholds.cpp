#include "base/heap_thresholds.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace trelm::base {

#if defined(__GLIBC__)
namespace {

// Far above what the Core's flows hold at once: only a deliberate malloc_trim returns memory.
constexpr int kTrimThreshold = 256 << 20;
// A relay buffer or a burst of segments is reused from the heap instead of mapped and unmapped
// per use (each unmap flushes every CPU's TLB as a trim does).
constexpr int kMmapThreshold = 4 << 20;

}  // namespace

void KeepFreedHeapUntilTrimmed() {
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}
#else
void KeepFreedHeapUntilTrimmed() {}
#endif

}  // namespace trelm::base
