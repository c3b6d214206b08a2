/*
 * Reads the TCP and UDP socket tables into one input and hands it to the appattr functions, or
 * scans it directly for the holders of a port. The input also carries LookupProcess and
 * BundleFlags as callbacks, so process and bundle details come from the live system after the
 * tables were read. A process may therefore exit between the two steps, and the lookups report
 * that as nothing instead of failing the whole collection.
 */
#include "sockaudit/sockaudit.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "appattr/identity.h"
#include "appattr/pcb.h"
#include "appattr/plist.h"
#include "base/file.h"
#include "platform/socket_list.h"

namespace trelm::sockaudit {

namespace {

// An Info.plist is a few kilobytes; anything far larger is not one worth reading.
constexpr std::size_t kMaxInfoPlistBytes = 4 << 20;
// This order, TCP before UDP, is the order in which PortHolders lists its results.
constexpr std::string_view kPcbTables[] = {platform::kTcpSocketList, platform::kUdpSocketList};

// Either table failing discards the sockets already gathered, so callers never mistake half a
// picture for a full one.
base::Result<appattr::SocketAuditInput> ReadInput() {
  appattr::SocketAuditInput input;
  for (const std::string_view table : kPcbTables) {
    auto bytes = platform::ReadSocketList(table);
    if (!bytes) return base::Fail(base::Errorf("read {}: {}", table, bytes.error()));
    auto pcbs = appattr::ParsePcbList(*bytes);
    if (!pcbs) return base::Fail(base::Errorf("parse {}: {}", table, pcbs.error()));
    input.PCBs.insert(input.PCBs.end(), pcbs->begin(), pcbs->end());
  }
  input.Process = LookupProcess;
  input.BundleFlags = BundleFlags;
  return input;
}

}  // namespace

// errno is looked at only after kill has failed, since success leaves it with an old value.
bool ProcessAlive(std::int32_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::optional<appattr::SocketProcess> LookupProcess(std::int32_t pid) {
  // The sign test must come first: kill treats 0 and negative pids as process groups, so signal 0
  // could succeed for them.
  if (pid <= 0 || !ProcessAlive(pid)) return std::nullopt;
  auto args = platform::ReadProcArgs(pid);
  if (!args) return std::nullopt;
  appattr::SocketProcess process{appattr::ExecPathFromProcArgs(*args), 0};
  if (process.ExecPath.empty()) return std::nullopt;
  // An unreadable parent is tolerated and leaves PPID at 0.
  if (auto parent = platform::ReadParentPID(pid)) process.PPID = *parent;
  return process;
}

std::optional<appattr::BundleFlags> BundleFlags(std::string_view bundle) {
  auto read = base::ReadFileLimited(std::string(bundle) + "/Contents/Info.plist",
                                   kMaxInfoPlistBytes);
  if (!read) return std::nullopt;
  const std::string& content = *read;
  // The binary form must start with its magic, while the XML tag may follow a declaration or
  // comments and is searched for anywhere.
  if (!content.starts_with("bplist00") && content.find("<plist") == std::string::npos) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> data(
      reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return appattr::BundleFlags{appattr::PlistBool(data, "LSUIElement").value,
                              appattr::PlistBool(data, "LSBackgroundOnly").value};
}

base::Result<appattr::SocketAuditReport> Collect() {
  auto input = ReadInput();
  if (!input) return base::Fail(input.error());
  appattr::SocketAuditReport report = appattr::AuditSockets(*input);
  report.SeesOnlyItself = ::geteuid() != 0;
  return report;
}

base::Result<std::vector<PortHolder>> PortHolders(std::uint16_t port) {
  auto input = ReadInput();
  if (!input) return base::Fail(input.error());
  const base::IPAddr loopback = base::ParseAddr("127.0.0.1").value();
  const base::IPAddr any = base::ParseAddr("0.0.0.0").value();
  std::vector<PortHolder> holders;
  for (const appattr::PCB& pcb : input->PCBs) {
    // A nonzero remote port marks a connected socket, which is not counted as holding the port.
    if (pcb.LocalPort != port || pcb.RemotePort != 0) continue;
    // An IPv6 socket has no IPv4 address: it may be the wildcard, so it counts.
    if (pcb.LocalAddr.IsValid() && pcb.LocalAddr != loopback && pcb.LocalAddr != any) continue;
    const std::int32_t pid = appattr::ChooseOwner(pcb, ProcessAlive);
    if (pid <= 0) continue;
    // A process with both a TCP and a UDP socket on the port is listed once, at its first
    // position.
    if (std::ranges::any_of(holders, [pid](const PortHolder& h) { return h.PID == pid; })) continue;
    auto process = LookupProcess(pid);
    // A process that cannot be looked up still counts as a holder, with an empty name.
    holders.push_back({.PID = pid, .Name = process ? appattr::DisplayName(process->ExecPath) : std::string()});
  }
  return holders;
}

base::Result<std::vector<appattr::SocketAppRemotes>> CollectRemotes() {
  auto input = ReadInput();
  if (!input) return base::Fail(input.error());
  return appattr::SocketRemotesByApp(*input);
}

}  // namespace trelm::sockaudit
