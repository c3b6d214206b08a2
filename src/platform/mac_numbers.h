// Numbers of macOS that the product shows or obeys whatever system this build runs on: the
// numbers of system errors (a connection failure reads "… (60)." for a time-out) and the size
// of a unix socket address's path.
#pragma once

#include <cstddef>

namespace trelm::platform {

// The bytes of sun_path on macOS, the terminating NUL included (Linux has 108).
inline constexpr std::size_t kMacUnixPathBytes = 104;

// The macOS number of the error `native` of this system: the classic numbers below 35 are
// the same on both, the numbers of sockets and networking differ; a number macOS has no
// counterpart for is kept as it is.
int MacErrno(int native);

}  // namespace trelm::platform
