// What the pf reset and the stray-connection warnings read from this machine: the physical
// interface's IPv4 addresses with the kernel's socket lists, and the tests that decide whose
// sockets count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appattr/pcb.h"
#include "base/ip_addr.h"

namespace trelm::supervisor {

// The interface's IPv4 addresses in its own order; empty on any failure.
std::vector<base::IPAddr> InterfaceIPv4s(const std::string& name);

struct StraySnapshot {
  // TCP sockets first, then UDP; nothing when a list could not be read or parsed (distinct
  // from an empty list).
  std::optional<std::vector<appattr::PCB>> records;
  std::vector<base::IPAddr> physical;
};

// Unreadable when the device has no IPv4 address.
StraySnapshot DarwinStraySnapshot(const std::string& device);

// This process, or a child of it (the proxy cores).
bool IsOwnProcess(std::int32_t pid);
// Above 0 and not reported gone by signal 0 (a refusal still means alive).
bool ProcessAlive(std::int32_t pid);
bool IsRootProcess(std::int32_t pid);
// The effective user, when the process record can be read.
std::optional<std::int64_t> ProcessUID(std::int32_t pid);

}  // namespace trelm::supervisor
