// The socket audit of this machine, from the kernel's socket lists, the owning processes
// and the Info.plist flags of their application bundles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appattr/audit.h"
#include "base/error.h"

namespace trelm::sockaudit {

// For platforms without the socket lists; this machine's collection never returns it.
inline const base::Sentinel ErrUnsupported{
    "looking at the socket table is only available on macOS for now"};

// Fails with "read <list>: ..." or "parse <list>: ..."; nothing partial is returned.
// SeesOnlyItself is set when this process does not run as root.
base::Result<appattr::SocketAuditReport> Collect();
base::Result<std::vector<appattr::SocketAppRemotes>> CollectRemotes();

// The flags in "<bundle>/Contents/Info.plist"; nothing when the file is unreadable or
// does not look like a property list.
std::optional<appattr::BundleFlags> BundleFlags(std::string_view bundle);

// A running process's executable path and parent; nothing when it is gone or unreadable.
std::optional<appattr::SocketProcess> LookupProcess(std::int32_t pid);

struct PortHolder {
  std::int32_t PID = 0;
  std::string Name;  // the display name of its executable
  bool operator==(const PortHolder&) const = default;
};

// The processes holding local port `port` (TCP or UDP) on the loopback address or on every
// address, each once, in table order.
base::Result<std::vector<PortHolder>> PortHolders(std::uint16_t port);

// True unless signal 0 finds no such process (a refusal of permission counts as alive).
bool ProcessAlive(std::int32_t pid);

}  // namespace trelm::sockaudit
