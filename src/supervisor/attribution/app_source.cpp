/*
 * Maps local ports to applications by reading the TCP and then the UDP socket table, choosing one
 * pid per socket and turning that pid's argument record into a path and a display name. All kernel
 * access goes through KernelReaders, so a caller can replace it.
 */
#include "supervisor/attribution/app_source.h"

#include <map>

#include "appattr/identity.h"
#include "appattr/pcb.h"
#include "platform/socket_list.h"
#include "sockaudit/sockaudit.h"

namespace trelm::supervisor {

namespace {

struct Table {
  std::string_view list;
  bool udp;
};
constexpr Table kPcbTables[] = {{platform::kTcpSocketList, false},
                                {platform::kUdpSocketList, true}};

std::string PathFromArgs(const base::Result<std::string>& args) {
  return args ? appattr::ExecPathFromProcArgs(*args) : "";
}

}  // namespace

KernelReaders LiveKernelReaders() {
  return {platform::ReadSocketList, sockaudit::ProcessAlive, platform::ReadProcArgs};
}

std::string ExecutablePathOf(std::int32_t pid) { return PathFromArgs(platform::ReadProcArgs(pid)); }

base::Result<appattr::OwnersByPort> DarwinAppSource::OwnersByPort() const {
  appattr::OwnersByPort result;
  // Both maps last for one call only: a pid with many sockets is read and probed once, yet a
  // reused pid is looked up afresh next time.
  std::map<std::int32_t, appattr::Owner> owners;
  std::map<std::int32_t, bool> alive;
  const auto is_alive = [&](std::int32_t pid) {
    auto [it, added] = alive.emplace(pid, false);
    if (added) it->second = readers_.alive(pid);
    return it->second;
  };
  for (const Table& table : kPcbTables) {
    auto bytes = readers_.socket_list(table.list);
    // A failure in either table fails the whole call, so ports already gathered from TCP are not
    // returned alone.
    if (!bytes) return base::Fail(base::Errorf("read {}: {}", table.list, bytes.error()));
    auto pcbs = appattr::ParsePcbList(*bytes);
    if (!pcbs) return base::Fail(base::Errorf("parse {}: {}", table.list, pcbs.error()));
    for (const appattr::PCB& pcb : *pcbs) {
      const std::int32_t pid = appattr::ChooseOwner(pcb, is_alive);
      if (pid == 0) continue;
      auto [it, added] = owners.emplace(pid, appattr::Owner{});
      // An unreadable path leaves an entry with an empty name, which stops further reads for that
      // pid and keeps its sockets out of the result.
      if (added) {
        it->second.ExecPath = PathFromArgs(readers_.proc_args(pid));
        it->second.Name = appattr::DisplayName(it->second.ExecPath);
      }
      if (!it->second.Name.empty()) result[{pcb.LocalPort, table.udp}] = it->second;
    }
  }
  return result;
}

}  // namespace trelm::supervisor
