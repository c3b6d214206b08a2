// One socket of the kernel's socket tables, read from the socket-list bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::appattr {

struct PCB {
  std::uint16_t LocalPort = 0;
  std::uint16_t RemotePort = 0;  // 0 for a socket without a peer
  std::int32_t LastPID = 0;      // the last process that used the socket
  std::int32_t EPID = 0;         // the process on whose behalf it was opened
  // Plain IPv4 addresses; unset for a socket that is not IPv4 or whose record is short.
  base::IPAddr LocalAddr;
  base::IPAddr RemoteAddr;
  bool BoundToInterface = false;

  bool operator==(const PCB&) const = default;
};

inline const base::Sentinel ErrShortPcbList{"pcblist too short"};

// The sockets of one list, in list order. Fails only for a list shorter than its header or
// a header length out of range; a short or truncated record ends the list quietly.
base::Result<std::vector<PCB>> ParsePcbList(std::span<const std::uint8_t> data);

// The owning process of a socket: its effective owner, else its last user, whichever first
// is positive and alive; 0 for none.
std::int32_t ChooseOwner(const PCB& pcb, const std::function<bool(std::int32_t)>& alive);

// The executable path of a process's argument record (a 4-byte argument count, then the
// path up to its NUL byte); empty when the record is short, the path empty or unterminated.
std::string ExecPathFromProcArgs(std::string_view record);

}  // namespace trelm::appattr
