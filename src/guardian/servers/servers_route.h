// The route "/v1/servers": a GET answers the server list; a POST carries one action (switch,
// probe, add, replace, remove, rename, name_single, auto_switch) under the switch-in-flight
// flag. Every read-modify-write of the configuration holds the configuration-edit lock, and
// no lock is held while the Core is asked anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/http.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/servers/live_core.h"
#include "guardian/servers/servers_request.h"
#include "guardian/servers/server_list.h"
#include "guardian/servers/switch_flag.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

// The current server as the parsed configuration names it.
struct CurrentPair {
  std::string name;
  std::string link;
  std::string udp;
};

// What the server edits tell the tunnel watch, which later moves the running Core to a
// moved server's new address.
class ServerMoveWatch {
 public:
  virtual ~ServerMoveWatch() = default;
  // Whether a pending move was registered (only for the current server at a new address).
  virtual bool RememberServerAddressMove(const std::string& name, const std::string& link,
                                         const std::optional<CurrentPair>& previous_current) = 0;
  // A rename of the server a pending move names.
  virtual void RenamePendingMove(const std::string& old_name, const std::string& new_name) = 0;
  // The outcome of a switch, which clears or postpones a pending move.
  virtual void NoteServerAddressSwitch(const std::string& name, const std::string& host, bool applied,
                                       const std::string& outcome) = 0;
};

struct ServersRouteOptions {
  std::uint32_t owner_uid = 0;
  ServerListFiles files;
  CoreStatusReader status;
  ServerSwitch switch_to;
  ServerProbe probe;
  SwitchInFlight* switch_flag = nullptr;
  ConfigEditLock& edit_lock;
  std::shared_ptr<ServerMoveWatch> move_watch;
  std::function<void()> fleet_issue_soon;
  base::Clock* clock = &base::RealClock();
  // Probes run side by side on this many threads; none starts after the budget is spent.
  std::size_t probe_threads = 8;
  std::chrono::nanoseconds probe_budget = std::chrono::seconds(15);
};

// The route as the daemon runs it: the Core's control socket, the process's switch flag, the
// fixed state files and the daemon's one edit lock.
ServersRouteOptions LiveServersRouteOptions(std::uint32_t owner_uid, std::string config_path,
                                            ConfigEditLock& edit_lock);

// The result of a switch by name: the HTTP answer, and the switch record when there is one.
struct NamedSwitch {
  base::http::Response response;
  std::optional<guardianapi::ServerSwitchResponse> result;
};

class ServersRoute {
 public:
  explicit ServersRoute(ServersRouteOptions options);

  base::http::Response Serve(const base::http::Request& request);

  // Records the choice in the configuration, then moves the running Core. The caller holds
  // the switch-in-flight flag. A switch that a running Core did not take puts the previous
  // current server back, so the next Core start does not use a server just proven bad.
  NamedSwitch SwitchToNamedServer(const std::string& name, const std::string& actor);

 private:
  base::http::Response ServeList();
  base::http::Response Dispatch(const base::http::Request& request);
  base::http::Response Probe(std::uint32_t uid);

  base::http::Response Add(const guardianapi::ServersRequest& request, std::uint32_t uid);
  base::http::Response Move(const std::string& new_name, const std::string& link, const config::Server& existing,
                            const std::string& udp);
  base::http::Response Replace(const guardianapi::ServersRequest& request, std::uint32_t uid);
  base::http::Response Remove(const guardianapi::ServersRequest& request, std::uint32_t uid);
  base::http::Response Rename(const guardianapi::ServersRequest& request, std::uint32_t uid);
  base::http::Response NameSingle(const guardianapi::ServersRequest& request, std::uint32_t uid);
  base::http::Response AutoSwitch(const guardianapi::ServersRequest& request, std::uint32_t uid);

  // The fresh list after a stored edit, annotated, with the edit's closing log line.
  base::http::Response ListAfterEdit(std::string_view event, const std::string& name,
                                     const std::function<void(guardianapi::ServerListResponse&)>& annotate = {});
  std::optional<CurrentPair> ReadCurrentPair() const;
  // Whether `previous` became the configuration's choice again.
  bool RestorePrevious(const std::string& failed, const std::string& previous);

  const ServersRouteOptions options_;
};


}  // namespace trelm::guardian
