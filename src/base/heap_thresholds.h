// The allocator's own returning of freed memory, switched off for a process that returns it on
// a schedule of its own.
#pragma once

namespace trelm::base {

// Fixes glibc's trim and mmap thresholds for the rest of the process: freeing at the top of a
// heap no longer hands pages back to the system at once, and blocks up to the mmap threshold
// come from (and return to) the heap rather than a mapping each. Nothing elsewhere.
void KeepFreedHeapUntilTrimmed();

}  // namespace trelm::base
