// The socket audit: which applications have connections open, to how many distinct remote
// addresses, and why each counts as a background application; and the stray-connection
// filter over the same socket list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appattr/identity.h"
#include "appattr/pcb.h"
#include "base/ip_addr.h"
#include "base/json_value.h"

namespace trelm::appattr {

inline constexpr std::int64_t SocketFanoutThreshold = 50;

struct SocketProcess {
  std::string ExecPath;
  std::int32_t PPID = 0;
};

using ProcessLookup = std::function<std::optional<SocketProcess>(std::int32_t pid)>;

struct SocketAuditInput {
  std::vector<PCB> PCBs;
  ProcessLookup Process;          // may be empty
  BundleFlagReader BundleFlags;   // may be empty
};

struct SocketApp {
  std::string App;
  std::int64_t Connections = 0;
  std::int64_t Remotes = 0;
  std::int64_t RemotesUnknown = 0;
  bool Background = false;
  bool BackgroundUnknown = false;
  // In the order "outside_app_bundle", "launchd", "ui_element", "background_only".
  std::vector<std::string> BackgroundWhy;
  bool Fanout = false;

  bool operator==(const SocketApp&) const = default;
};

struct SocketAuditReport {
  std::vector<SocketApp> Apps;
  std::int64_t Unnamed = 0;
  std::int64_t FanoutThreshold = SocketFanoutThreshold;
  bool SeesOnlyItself = false;
};

struct SocketAppRemotes {
  std::string App;
  bool Background = false;
  std::vector<base::IPAddr> Remotes;  // ascending

  bool operator==(const SocketAppRemotes&) const = default;
};

// Apps sorted by remotes, then connections (both descending), then name.
SocketAuditReport AuditSockets(const SocketAuditInput& input);

// Each application's known remotes, sorted by application name.
std::vector<SocketAppRemotes> SocketRemotesByApp(const SocketAuditInput& input);

// "apps" (never null), "unnamed", "fanout_threshold", "sees_only_itself" when set.
base::json::Object ToJson(const SocketAuditReport& report);
base::json::Object ToJson(const SocketApp& app);

// The sockets that leave from a physical address to a public unicast address outside the
// tunnel: not bound to an interface, not of one of the caller's own processes (`own`, may be
// empty), remote in none of the routed-around prefixes. List order is kept.
std::vector<PCB> StrayConnections(const std::vector<PCB>& pcbs,
                                  const std::vector<base::IPAddr>& physical,
                                  const std::function<bool(std::int32_t)>& own,
                                  const std::vector<base::IPPrefix>& routed_around);

namespace detail {
bool PublicUnicast(const base::IPAddr& addr);
bool DeliberatelyOutside(const base::IPAddr& remote, const std::vector<base::IPPrefix>& prefixes);
}  // namespace detail

}  // namespace trelm::appattr
