// The explanation shown when the Core could not start: a headline and bullet lines naming
// what to check, built from the failure code and a digest of the configured servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::menu {

struct CoreStartFailureServer {
  std::string name;
  std::string host;   // empty when unknown
  std::int64_t port = 0;  // 0 when unknown
  bool isCurrent = false;
  bool operator==(const CoreStartFailureServer&) const = default;
};

struct CoreStartFailureServers {
  std::string currentHostPort;      // "host:port", "host" or empty
  std::vector<std::string> others;  // one label per other server, in list order
  bool operator==(const CoreStartFailureServers&) const = default;
};

CoreStartFailureServers coreStartFailureServers(const std::vector<CoreStartFailureServer>& list);

// Helpers over "host:port" split at its last colon.
std::string coreStartFailureHostOnly(std::string_view hostPort);
bool coreStartFailureNCCheckable(std::string_view hostPort);
std::string coreStartFailureNCCommand(std::string_view hostPort);
std::string coreStartFailureSelfCheckSuffix(std::string_view hostPort);

// None unless the code begins with "core_" and names a reason with its own wording.
std::optional<std::string> coreStartFailureHint(const std::optional<std::string>& code,
                                                const CoreStartFailureServers& servers);

}  // namespace trelm::menu
