// The kernel's socket tables and process records, as macOS hands them out: the bytes of the
// socket lists ("net.inet.tcp.pcblist_n", "net.inet.udp.pcblist_n"), a process's argument
// record ("kern.procargs2") and its parent. On Linux the same bytes are composed from the
// live kernel tables (sock_diag) and /proc, so every parser above runs on real data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::platform {

inline constexpr std::string_view kTcpSocketList = "net.inet.tcp.pcblist_n";
inline constexpr std::string_view kUdpSocketList = "net.inet.udp.pcblist_n";

// The socket-list layout. Integers are little-endian (host order on x86-64 Macs) unless
// marked as network order. The list starts with a generation header whose first u32 is its
// own length; then records, each a u32 length and a u32 kind, the next one at the length
// rounded up to a multiple of 8.
namespace pcblist {
inline constexpr std::uint32_t kKindSocket = 0x1;
inline constexpr std::uint32_t kKindSockStat = 0x8;
inline constexpr std::uint32_t kKindInpcb = 0x10;
inline constexpr std::uint32_t kKindTcpcb = 0x20;
// Internet-PCB record (kind 0x10).
inline constexpr std::size_t kRemotePort = 16;  // u16, network order
inline constexpr std::size_t kLocalPort = 18;   // u16, network order
inline constexpr std::size_t kPortsMinLength = 20;
inline constexpr std::size_t kFlags = 36;  // u32
inline constexpr std::uint32_t kFlagBoundToInterface = 0x4000;
inline constexpr std::size_t kVersionFlags = 44;  // u8
inline constexpr std::uint8_t kVersionIPv4 = 0x1;
inline constexpr std::uint8_t kVersionIPv6 = 0x2;
inline constexpr std::size_t kRemoteAddr6 = 48;  // 16 bytes; IPv4 in the last 4 (offset 60)
inline constexpr std::size_t kLocalAddr6 = 64;   // 16 bytes; IPv4 in the last 4 (offset 76)
inline constexpr std::size_t kRemoteAddr4 = 60;
inline constexpr std::size_t kLocalAddr4 = 76;
inline constexpr std::size_t kAddrMinLength = 80;
// Socket record (kind 0x1).
inline constexpr std::size_t kLastPID = 68;  // i32
inline constexpr std::size_t kEPID = 72;     // i32
inline constexpr std::size_t kSocketMinLength = 76;
}  // namespace pcblist

// The whole socket list named `sysctl_name` (one of the two above). On Linux: the sockets
// of the calling thread's network namespace, each owned by a process that holds it open.
base::Result<std::vector<std::uint8_t>> ReadSocketList(std::string_view sysctl_name);

// A process's argument record: a 4-byte argument count, the executable path ending in a
// NUL byte, then the arguments. Fails when the process is gone or cannot be read.
base::Result<std::string> ReadProcArgs(std::int32_t pid);

// The parent process id of a running process.
base::Result<std::int32_t> ReadParentPID(std::int32_t pid);

// The effective user id of a running process.
base::Result<std::uint32_t> ReadEffectiveUID(std::int32_t pid);

}  // namespace trelm::platform
