/*
 * Composes the server list answer by layering sources onto one vector of entries. ServersSnapshot
 * turns the configured servers into entries first, then adds throughput peaks, the running server,
 * the automatic-switching setting and the fleet marks, so each later step looks up entries that
 * must already exist. Server names tie the sources together. Only a failure to list the configured
 * servers fails the whole answer; when another source can't be read, its part is left out and the
 * rest is still returned.
 */
#include "guardian/servers/server_list.h"

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "config/config.h"
#include "config/digest.h"
#include "fleetfile/roles.h"
#include "localsettings/localsettings.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

using guardianapi::ServerEntry;
using guardianapi::ServerListResponse;

// Gives no age for a zero time or one later than now, so a clock set back can't produce a negative
// age. Fractions are cut off: 1.9 seconds gives 1, and equal times give 0.
std::optional<std::int64_t> WholeSecondsSince(base::TimePoint then, base::TimePoint now) {
  if (base::IsZero(then) || now < then) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The entry of a configuration without a servers list: its one transport, unnamed.
std::optional<ServerEntry> SingleServerEntry(std::string_view config_path, std::optional<config::Config>& parsed) {
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto config = config::Parse(*bytes, config_path);
  if (!config) return std::nullopt;
  // parsed is filled before the host is checked, so it is set whenever an entry is returned.
  // ServersSnapshot relies on this when it dereferences parsed after testing only the entry.
  parsed = std::move(*config);
  auto host = setup::LinkHost(parsed->server);
  if (!host || host->empty()) return std::nullopt;
  return ServerEntry{.Name = "", .Host = *host, .Port = setup::LinkPort(parsed->server), .Current = true};
}

// A status with a transport digest is decided by digest alone: first the primary server link, then
// each listed transport, all paired with the same UDP transport. Only without a digest does an
// equal host count as running.
bool SingleServerRunning(const ServerEntry& entry, const config::Config& parsed, const CoreLiveStatus& live) {
  if (live.TransportDigest.empty()) return !HostMatches({entry}, live.ServerHost).empty();
  if (MatchesPrimaryTransport(parsed.server, parsed.udp.transport, live.TransportDigest)) return true;
  for (const std::string& transport : parsed.transports) {
    if (MatchesPrimaryTransport(transport, parsed.udp.transport, live.TransportDigest)) return true;
  }
  return false;
}

}  // namespace

base::Result<ThroughputHistory> LoadThroughputHistory(std::string_view path) {
  auto state = LoadThroughputState(path);
  if (!state) return base::Fail(state.error());
  return std::move(state->servers);
}

// Keeps one entry per server in the same order, even when its link yields no host. Such an entry
// has an empty Host, which the probe reports as link_unparsed.
std::vector<ServerEntry> ServerEntries(const std::vector<config::Server>& servers, std::string_view current) {
  std::vector<ServerEntry> entries;
  for (const config::Server& server : servers) {
    ServerEntry entry{.Name = server.name,
                      .Host = setup::LinkHost(server.link).value_or(""),
                      .Port = setup::LinkPort(server.link),
                      .Current = setup::SameServerName(server.name, current)};
    // UDPHost stays untouched when the UDP link is blank. A link that is present but has no
    // readable host sets it to an empty string.
    if (!base::TrimSpace(server.udp).empty()) entry.UDPHost = setup::LinkHost(server.udp).value_or("");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Returns every match instead of the first, because ServersSnapshot has to know whether a host
// belongs to exactly one entry.
std::vector<std::size_t> HostMatches(const std::vector<ServerEntry>& entries, std::string_view host) {
  const std::string_view wanted = base::TrimSpace(host);
  std::vector<std::size_t> positions;
  // Without this return, a blank host would match every entry whose own host is empty.
  if (wanted.empty()) return positions;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (base::EqualFold(base::TrimSpace(entries[i].Host), wanted)) positions.push_back(i);
  }
  return positions;
}

// Works in two passes: stored peaks go to the entries by name, then the live peak replaces the one
// on live_owner's entry, even when it is lower. With 90 stored and 40 live, that entry ends at 40
// with the live age. A blank live_owner skips the second pass.
void AttachThroughput(std::vector<ServerEntry>& entries, std::string_view live_owner, const ThroughputHistory& history,
                      base::TimePoint now, const std::optional<CoreLiveStatus>& live) {
  for (ServerEntry& entry : entries) {
    auto stored = history.find(entry.Name);
    if (stored == history.end() || stored->second.peak_bps <= 0) continue;
    // Peak and age are set together or not at all, so a stored peak without a usable time is
    // dropped.
    if (auto age = WholeSecondsSince(stored->second.observed_at, now)) {
      entry.PeakBPS = stored->second.peak_bps;
      entry.PeakAgeSeconds = *age;
    }
  }
  if (base::TrimSpace(live_owner).empty() || !live || live->PeakBPS <= 0) return;
  auto age = WholeSecondsSince(live->PeakAt, now);
  if (!age) return;
  for (ServerEntry& entry : entries) {
    if (setup::SameServerName(entry.Name, live_owner)) {
      entry.PeakBPS = live->PeakBPS;
      entry.PeakAgeSeconds = *age;
      return;
    }
  }
}

// Reads the administrator view first and the member view second. An entry named in both therefore
// ends as "from_admin", which overwrites "shared". An unreadable administrator view is logged and
// doesn't stop the member view from being applied.
void AnnotateServersWithFleet(ServerListResponse& list, std::string_view config_path,
                              const std::vector<config::Server>& servers) {
  auto admin = fleetfile::LoadAdminView(config_path);
  if (!admin) {
    base::Log("guardian_servers_fleet_admin_unreadable err={}", admin.error().message());
  } else if (*admin) {
    list.FleetMembers = (*admin)->active_members;
    for (const fleetfile::AdminServer& fleet_server : (*admin)->servers) {
      // The configured server it stands for: by name, else by the deployment key.
      std::optional<std::string> configured;
      for (const config::Server& server : servers) {
        if (setup::SameServerName(server.name, fleet_server.name)) {
          configured = server.name;
          break;
        }
      }
      if (!configured && !fleet_server.match_key.empty()) {
        int count = 0;
        for (const config::Server& server : servers) {
          if (setup::ServerMatchKey(server.link) == fleet_server.match_key) {
            configured = server.name;
            ++count;
          }
        }
        // The key counts only when exactly one configured server has it. If two servers share the
        // key, count is 2 and the fleet server marks nothing, since either could be meant.
        if (count != 1) configured.reset();
      }
      if (!configured) continue;
      for (ServerEntry& entry : list.Servers) {
        if (setup::SameServerName(entry.Name, *configured)) entry.Fleet = "shared";
      }
    }
  }
  auto member = fleetfile::LoadMemberView(config_path);
  if (!member) {
    base::Log("guardian_servers_fleet_member_unreadable err={}", member.error().message());
    return;
  }
  if (!*member) return;
  list.FleetAdmin = (*member)->admin;
  for (ServerEntry& entry : list.Servers) {
    for (const auto& [id, name] : (*member)->names) {
      if (setup::SameServerName(entry.Name, name)) entry.Fleet = "from_admin";
    }
  }
}

bool MemberManagedServer(std::string_view config_path, std::string_view name) {
  // A blank name is answered before the member view is loaded.
  if (base::TrimSpace(name).empty()) return false;
  auto member = fleetfile::LoadMemberView(config_path);
  if (!member || !*member) return false;
  for (const auto& [id, fleet_name] : (*member)->names) {
    if (setup::SameServerName(fleet_name, name)) return true;
  }
  return false;
}

bool ServerNamed(const std::vector<config::Server>& servers, std::string_view name) {
  for (const config::Server& server : servers) {
    if (setup::SameServerName(server.name, name)) return true;
  }
  return false;
}

base::Result<ServerListResponse> ServersSnapshot(const ServerListFiles& files, const CoreStatusReader& status,
                                                 base::TimePoint now) {
  auto configured = setup::ListServers(files.config_path);
  if (!configured) return base::Fail(configured.error());
  ServerListResponse list{.Current = configured->current, .ConfigPath = files.config_path,
                          .SingleServer = !configured->has_list};
  list.Servers = ServerEntries(configured->servers, configured->current);

  ThroughputHistory history;
  if (auto loaded = LoadThroughputHistory(files.throughput_history)) {
    history = std::move(*loaded);
  } else {
    base::Log("guardian_throughput_history_unreadable err={}", loaded.error().message());
  }

  // The status is read once and reused below, so the running name, the live peak and the
  // single-server check all describe the same moment. An empty reader counts as no live status.
  std::optional<CoreLiveStatus> live = status ? status() : std::nullopt;
  std::string live_owner;
  if (live) {
    auto owners = HostMatches(list.Servers, live->ServerHost);
    auto running =
        RunningServerForTransport(configured->servers, live->UDPMode, live->ServerHost, live->TransportDigest);
    if (running) list.Running = running->name;
    // The live peak is credited only when host and transport agree on one server. If two entries
    // share the live host, owners holds 2 positions and live_owner stays blank, though Running may
    // still be set.
    if (owners.size() == 1 && running && list.Servers[owners.front()].Name == running->name) {
      live_owner = running->name;
    }
  }
  AttachThroughput(list.Servers, live_owner, history, now, live);

  // Without a servers list, the configuration's single transport is reported in CurrentServer,
  // apart from list.Servers.
  if (!configured->has_list) {
    std::optional<config::Config> parsed;
    list.CurrentServer = SingleServerEntry(files.config_path, parsed);
    if (list.CurrentServer && live) list.CurrentServerRunning = SingleServerRunning(*list.CurrentServer, *parsed, *live);
  }

  const std::string settings_path = files.local_settings.empty() ? localsettings::Path() : files.local_settings;
  // If the settings can't be loaded, AutoSwitch keeps the default of the response.
  if (auto settings = localsettings::Load(settings_path)) list.AutoSwitch = settings->servers_auto_switch;

  AnnotateServersWithFleet(list, files.config_path, configured->servers);
  return list;
}

}  // namespace trelm::guardian
