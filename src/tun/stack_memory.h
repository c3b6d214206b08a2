// The user-space stack's memory, counted: every allocation of the stack (connections,
// segments, packet buffers) goes through these, and one that would take the total past the
// engine's ceiling fails, which the stack handles as memory running out (a packet dropped,
// a segment not queued yet, a connection refused).
#pragma once

#include <cstddef>

namespace trelm::tun {

// Bytes the stack holds now, headers of the count included.
std::size_t StackMemoryInUse();

}  // namespace trelm::tun
