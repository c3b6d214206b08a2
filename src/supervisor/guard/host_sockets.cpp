/*
 * Reads interface addresses, socket tables and process records from macOS and reduces them to
 * simple answers for the guard. The snapshot is all or nothing: a device without IPv4, or one list
 * that fails, leaves records unset, so callers must test it before use.
 */
#include "supervisor/guard/host_sockets.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_list.h"
#include "supervisor/underlay/manager.h"

namespace trelm::supervisor {

std::vector<base::IPAddr> InterfaceIPv4s(const std::string& name) {
  auto prefixes = detail::darwinInterfacePrefixes(name);
  if (!prefixes) return {};
  std::vector<base::IPAddr> out;
  for (const auto& prefix : *prefixes) {
    if (prefix.Addr().Is4()) out.push_back(prefix.Addr());
  }
  return out;
}

StraySnapshot DarwinStraySnapshot(const std::string& device) {
  StraySnapshot snapshot{.records = std::nullopt, .physical = InterfaceIPv4s(device)};
  if (snapshot.physical.empty()) return snapshot;
  std::vector<appattr::PCB> records;
  for (auto list : {platform::kTcpSocketList, platform::kUdpSocketList}) {
    auto raw = platform::ReadSocketList(list);
    if (!raw) return snapshot;
    auto parsed = appattr::ParsePcbList(*raw);
    if (!parsed) return snapshot;
    // Gathered in a local vector first, so a failure on the UDP list does not expose a TCP-only
    // result.
    records.insert(records.end(), parsed->begin(), parsed->end());
  }
  snapshot.records = std::move(records);
  return snapshot;
}

bool IsOwnProcess(std::int32_t pid) {
  const std::int32_t self = ::getpid();
  if (pid == self) return true;
  auto parent = platform::ReadParentPID(pid);
  // Compares the direct parent only; a grandchild of this process does not count as its own.
  return parent && *parent == self;
}

bool ProcessAlive(std::int32_t pid) {
  // Must come before kill: there, 0 and negative values address process groups or many processes,
  // not one pid.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool IsRootProcess(std::int32_t pid) {
  auto uid = platform::ReadEffectiveUID(pid);
  return uid && *uid == 0;
}

std::optional<std::int64_t> ProcessUID(std::int32_t pid) {
  auto uid = platform::ReadEffectiveUID(pid);
  if (!uid) return std::nullopt;
  return static_cast<std::int64_t>(*uid);
}

}  // namespace trelm::supervisor
