/*
 * Backs the stack's malloc, calloc and free with the flow allocator while keeping one shared count
 * of bytes held. Allocation reserves its bytes in the count before asking for memory, and free
 * reads the size back from the block's header to return the same amount.
 */
#include "tun/stack_memory.h"

#include <atomic>
#include <cstring>

#include "tun/engine.h"
#include "tun/flow_memory.h"

namespace trelm::tun {
namespace {

// Each block starts with its size, so a free knows what it gives back; the header keeps
// the payload aligned as malloc's would be.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<std::size_t> in_use{0};

void* Allocate(std::size_t size, bool zeroed) {
  const std::size_t total = size + kHeader;
  if (total < size) return nullptr;
  std::size_t now = in_use.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, so the ceiling is checked again against the fresh count and
  // concurrent callers cannot both claim the last room.
  do {
    if (now + total > kStackMemoryCeiling) return nullptr;
  } while (!in_use.compare_exchange_weak(now, now + total, std::memory_order_relaxed));
  auto* block =
      static_cast<unsigned char*>(zeroed ? FlowAllocateZeroed(total) : FlowAllocate(total));
  // The reservation is undone, or a failed allocation would shrink the room for good.
  if (block == nullptr) {
    in_use.fetch_sub(total, std::memory_order_relaxed);
    return nullptr;
  }
  std::memcpy(block, &total, sizeof total);
  return block + kHeader;
}

}  // namespace

std::size_t StackMemoryInUse() { return in_use.load(std::memory_order_relaxed); }

}  // namespace trelm::tun

extern "C" {

void* trelm_lwip_malloc(size_t size) { return trelm::tun::Allocate(size, false); }

void* trelm_lwip_calloc(size_t count, size_t size) {
  // Dividing avoids the wrap that `count * size` could hit; a zero `size` skips the division.
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  return trelm::tun::Allocate(count * size, true);
}

void trelm_lwip_free(void* payload) {
  if (payload == nullptr) return;
  auto* block = static_cast<unsigned char*>(payload) - trelm::tun::kHeader;
  std::size_t total = 0;
  std::memcpy(&total, block, sizeof total);
  trelm::tun::in_use.fetch_sub(total, std::memory_order_relaxed);
  trelm::tun::FlowFree(block, total);
}

}  // extern "C"
