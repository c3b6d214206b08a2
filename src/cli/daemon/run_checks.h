// What `trelm run` can check before it starts anything: who runs it, whether the data folder
// can be written and whether the flags that name addresses and sizes can be read. A fault
// found here is named at once, instead of after the tunnel's health wait as a server fault.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace trelm::cli {

// The TUN device's MTU range: IPv6 needs 1280, and the length field of an IP packet ends at
// 65535.
inline constexpr std::uint64_t kMinTunMTU = 1280;
inline constexpr std::uint64_t kMaxTunMTU = 65535;

struct runPreflight {
  unsigned euid = 0;
  std::uint64_t mtu = 0;
  std::string tun_addr;
  std::string probe;
  std::string listen_dns;  // empty: no listener
};

// The first fault, in the order of the fields.
base::Status checkRunPreflight(const runPreflight& run);

// The MTU is within kMinTunMTU..kMaxTunMTU (`run` and `debug-tun` both make the device).
base::Status checkTunMTU(std::uint64_t mtu);

// The folder exists and this process may create files in it.
base::Status checkDataDir(const std::string& dir);

}  // namespace trelm::cli
