// The two halves of each family's address space that the capture routes into the TUN (IPv4)
// or refuses (IPv6): together they cover the default route without replacing it, and being
// more specific they win over it.
#pragma once

namespace trelm::supervisor::detail {

inline constexpr const char* kIPv4CaptureHalves[] = {"0.0.0.0/1", "128.0.0.0/1"};
inline constexpr const char* kIPv6CaptureHalves[] = {"::/1", "8000::/1"};

}  // namespace trelm::supervisor::detail
