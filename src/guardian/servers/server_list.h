// The server list as the servers route answers it: every configured server with its host,
// port and UDP host, the configured current one, the one the running Core really uses, the
// last peak throughput per server, the automatic-switching setting and the fleet marks.
// Composed afresh for each answer from the files and one status read of the Core.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "guardian/history/throughput_history.h"
#include "guardian/match/running_server.h"
#include "guardian/servers/live_core.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

// The files a composition reads besides the configuration.
struct ServerListFiles {
  std::string config_path;
  std::string throughput_history = std::string(kThroughputHistoryPath);
  std::string local_settings;  // localsettings::Path() by default
};

using ThroughputPeak = ThroughputEntry;
using ThroughputHistory = std::map<std::string, ThroughputPeak>;

// A missing file is an empty history; a read error, invalid JSON or another schema fails.
base::Result<ThroughputHistory> LoadThroughputHistory(std::string_view path);

base::Result<guardianapi::ServerListResponse> ServersSnapshot(const ServerListFiles& files,
                                                              const CoreStatusReader& status,
                                                              base::TimePoint now);

std::vector<guardianapi::ServerEntry> ServerEntries(const std::vector<config::Server>& servers,
                                                    std::string_view current);
// Positions of the entries whose trimmed host equals host ignoring case.
std::vector<std::size_t> HostMatches(const std::vector<guardianapi::ServerEntry>& entries,
                                     std::string_view host);
void AttachThroughput(std::vector<guardianapi::ServerEntry>& entries, std::string_view live_owner,
                      const ThroughputHistory& history, base::TimePoint now,
                      const std::optional<CoreLiveStatus>& live);
void AnnotateServersWithFleet(guardianapi::ServerListResponse& list, std::string_view config_path,
                              const std::vector<config::Server>& servers);
// The named server came to this Mac from a fleet administrator.
bool MemberManagedServer(std::string_view config_path, std::string_view name);
bool ServerNamed(const std::vector<config::Server>& servers, std::string_view name);

}  // namespace trelm::guardian
