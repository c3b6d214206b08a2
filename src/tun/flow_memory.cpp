#include "tun/flow_memory.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace trelm::tun {
namespace {

// Regions are aligned to their size, so a block's region is its address rounded down.
constexpr std::size_t kRegionSize = 16 * 1024;
constexpr std::size_t kGranule = alignof(std::max_align_t);

// Sizes of the classes: every 16 bytes up to 128, then four steps per doubling up to
// kFlowBlockMax, so no block wastes more than a fifth of itself.
constexpr std::size_t kFineClasses = 128 / kGranule;
constexpr std::size_t kStepsPerDoubling = 4;
constexpr std::size_t kClasses = kFineClasses + kStepsPerDoubling * 4;

constexpr std::array<std::size_t, kClasses> kClassSizes = [] {
  std::array<std::size_t, kClasses> sizes{};
  for (std::size_t i = 0; i < kFineClasses; ++i) sizes[i] = (i + 1) * kGranule;
  std::size_t base = 128;
  for (std::size_t i = kFineClasses; i < kClasses; i += kStepsPerDoubling, base *= 2) {
    for (std::size_t k = 0; k < kStepsPerDoubling; ++k) {
      sizes[i + k] = base + (k + 1) * base / kStepsPerDoubling;
    }
  }
  return sizes;
}();
static_assert(kClassSizes.back() == kFlowBlockMax);

// The class of each size, in steps of the granule.
constexpr std::array<std::uint8_t, kFlowBlockMax / kGranule + 1> kClassOfGranules = [] {
  std::array<std::uint8_t, kFlowBlockMax / kGranule + 1> classes{};
  std::size_t cls = 0;
  for (std::size_t granules = 0; granules < classes.size(); ++granules) {
    while (kClassSizes[cls] < granules * kGranule) ++cls;
    classes[granules] = static_cast<std::uint8_t>(cls);
  }
  return classes;
}();

std::size_t ClassOf(std::size_t size) {
  return kClassOfGranules[(size + kGranule - 1) / kGranule];
}

struct FreeBlock {
  FreeBlock* next;
};

// The head of each region. A region with room is on its class's list: ones in use first,
// empty ones at the tail, so blocks gather in few regions and the rest can empty.
struct Region {
  Region* prev = nullptr;
  Region* next = nullptr;
  FreeBlock* free = nullptr;
  std::size_t block_size = 0;
  std::size_t untouched = 0;  // offset of the first block never handed out
  std::size_t used = 0;
  std::size_t capacity = 0;
  bool listed = false;
};
constexpr std::size_t kFirstBlock = (sizeof(Region) + kGranule - 1) / kGranule * kGranule;

struct ClassList {
  Region* head = nullptr;
  Region* tail = nullptr;

  void PushFront(Region* region) {
    region->prev = nullptr;
    region->next = head;
    (head != nullptr ? head->prev : tail) = region;
    head = region;
    region->listed = true;
  }
  void PushBack(Region* region) {
    region->next = nullptr;
    region->prev = tail;
    (tail != nullptr ? tail->next : head) = region;
    tail = region;
    region->listed = true;
  }
  void Remove(Region* region) {
    (region->prev != nullptr ? region->prev->next : head) = region->next;
    (region->next != nullptr ? region->next->prev : tail) = region->prev;
    region->prev = region->next = nullptr;
    region->listed = false;
  }
};

struct Regions {
  std::mutex mutex;
  std::array<ClassList, kClasses> classes;
  std::size_t mapped = 0;
};

Regions& TheRegions() {
  // Never destroyed: blocks may be freed by objects that outlive static destruction.
  static auto* regions = new Regions;
  return *regions;
}

// Maps twice the size and keeps the aligned middle.
Region* MapRegion(std::size_t block_size) {
  void* mapped = ::mmap(nullptr, 2 * kRegionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kRegionSize - 1) & ~(kRegionSize - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + 2 * kRegionSize;
  if (end > aligned + kRegionSize) {
    ::munmap(reinterpret_cast<void*>(aligned + kRegionSize), end - aligned - kRegionSize);
  }
  auto* region = new (reinterpret_cast<void*>(aligned)) Region;
  region->block_size = block_size;
  region->untouched = kFirstBlock;
  region->capacity = (kRegionSize - kFirstBlock) / block_size;
  return region;
}

Region* RegionOf(void* block) {
  return reinterpret_cast<Region*>(reinterpret_cast<std::uintptr_t>(block) & ~(kRegionSize - 1));
}

void* TakeBlock(Region& region) {
  ++region.used;
  if (region.free != nullptr) {
    FreeBlock* block = region.free;
    region.free = block->next;
    return block;
  }
  void* block = reinterpret_cast<unsigned char*>(&region) + region.untouched;
  region.untouched += region.block_size;
  return block;
}

}  // namespace

void* FlowAllocate(std::size_t size) {
  if (size > kFlowBlockMax) return std::malloc(size);
  const std::size_t cls = ClassOf(size);
  Regions& regions = TheRegions();
  std::lock_guard lock(regions.mutex);
  ClassList& list = regions.classes[cls];
  Region* region = list.head;
  if (region == nullptr) {
    region = MapRegion(kClassSizes[cls]);
    if (region == nullptr) return nullptr;
    regions.mapped += kRegionSize;
    list.PushFront(region);
  }
  void* block = TakeBlock(*region);
  if (region->used == region->capacity) list.Remove(region);
  return block;
}

void* FlowAllocateZeroed(std::size_t size) {
  if (size > kFlowBlockMax) return std::calloc(1, size);
  void* block = FlowAllocate(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void FlowFree(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size > kFlowBlockMax) {
    std::free(block);
    return;
  }
  Regions& regions = TheRegions();
  std::lock_guard lock(regions.mutex);
  Region* region = RegionOf(block);
  ClassList& list = regions.classes[ClassOf(region->block_size)];
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = region->free;
  region->free = freed;
  --region->used;
  if (region->listed && region->used == 0) {
    list.Remove(region);
    list.PushBack(region);
  } else if (!region->listed) {
    (region->used == 0 ? list.PushBack(region) : list.PushFront(region));
  }
}

void ReleaseEmptyFlowRegions() {
  Regions& regions = TheRegions();
  std::lock_guard lock(regions.mutex);
  for (ClassList& list : regions.classes) {
    while (list.tail != nullptr && list.tail->used == 0) {
      Region* empty = list.tail;
      list.Remove(empty);
      ::munmap(empty, kRegionSize);
      regions.mapped -= kRegionSize;
    }
  }
}

std::size_t FlowRegionBytes() {
  Regions& regions = TheRegions();
  std::lock_guard lock(regions.mutex);
  return regions.mapped;
}

}  // namespace trelm::tun
