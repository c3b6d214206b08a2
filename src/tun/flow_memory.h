// Memory for what each flow holds while it lasts: the flow itself, its pending operations,
// the stack's connection and segments. It comes from regions of its own, a size class per
// region, and a region with nothing left in use goes back to the system on the next
// ReleaseEmptyFlowRegions. In the general heap these small blocks would sit interleaved
// with longer-lived ones, and pages that hold a single live block stay resident after the
// flows end. Any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace trelm::tun {

// Larger blocks come from the general heap: they span whole pages, which it hands back.
inline constexpr std::size_t kFlowBlockMax = 2048;

// Aligned for any type; nullptr when memory runs out.
void* FlowAllocate(std::size_t size);
void* FlowAllocateZeroed(std::size_t size);
// `size` as allocated.
void FlowFree(void* block, std::size_t size);
// Unmaps every region with no block in use.
void ReleaseEmptyFlowRegions();
// Bytes of regions mapped now.
std::size_t FlowRegionBytes();

template <typename T>
struct FlowAllocator {
  using value_type = T;

  FlowAllocator() = default;
  template <typename U>
  FlowAllocator(const FlowAllocator<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = FlowAllocate(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) { FlowFree(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const FlowAllocator<U>&) const {
    return true;
  }
};

}  // namespace trelm::tun
