// The client of the Guardian's local API over its unix socket. Failures come in a few kinds
// that callers tell apart with base::As: the Guardian cannot be reached, it answered with a
// failure, or a recovery request may have been accepted although its answer was lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardianapi/fleet.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::guardianapi {

inline constexpr std::string_view kGuardianSocketPath = "/var/run/trelm/guardian.sock";

// The Guardian's socket could not be connected to; the error's cause is the connect failure.
struct UnavailableError {};

// The Guardian answered with another status than the route's success status. Callers tell
// failures apart by Code and Status, never by the message.
struct HTTPError {
  std::string Message;
  int Status = 0;
  std::string Code;
  std::string CoreStartFailure;
  std::string BlockedBy;
  std::string Detail;
};

// A recovery request failed in a way that leaves open whether the Guardian acted: look at
// CurrentRecovery instead of asking again.
struct AmbiguousRecoveryError {};

// The message of a failure reply: "Guardian <path> returned <status>", the body's error and
// code, and for a 500 the code's hint and where to dig in.
std::string GuardianHTTPErrorMessage(std::string_view path, int status,
                                     const GuardianFailureBody& body);

class Client {
 public:
  // Every request gets the time its route may take (a protection change waits for the
  // Guardian's mutation slot and the Core's start; a switch restarts the Core).
  explicit Client(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  // One overall time-out for every request, for callers that know their own budget.
  Client(std::string socket_path, base::Duration timeout)
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}

  const std::string& SocketPath() const { return socket_path_; }

  base::Result<Status> GetStatus(const base::Context& ctx) const;
  base::Result<Status> StatusWatch(const base::Context& ctx, std::uint64_t generation) const;
  base::Result<Status> Up(const base::Context& ctx) const;
  base::Result<Status> Down(const base::Context& ctx) const;
  base::Result<Status> DownForUpgrade(const base::Context& ctx) const;
  base::Result<Status> Migrate(const base::Context& ctx, const MigrationRequest& request) const;

  base::Result<UpdateResult> Update(const base::Context& ctx, const UpdateRequest& request) const;

  base::Result<RecoverySnapshot> RequestRecovery(const base::Context& ctx,
                                                 const RecoveryRequest& request) const;
  base::Result<RecoverySnapshot> CurrentRecovery(const base::Context& ctx) const;

  base::Result<RuleList> Rules(const base::Context& ctx) const;
  base::Result<RuleList> ChangeRules(const base::Context& ctx, const RuleChange& change) const;
  // One POST to "/v1/fleet"; a refusal is an HTTPError carrying the reply's code.
  base::Result<FleetResponse> Fleet(const base::Context& ctx, const FleetRequest& request) const;
  base::Result<guardianapi::Settings> GetSettings(const base::Context& ctx) const;
  base::Result<guardianapi::Settings> ChangeSettings(const base::Context& ctx,
                                                     const SettingsChange& change) const;
  base::Result<LogsResponse> Logs(const base::Context& ctx, int lines) const;
  base::Result<RouterConsolePair> RouterPair(const base::Context& ctx, std::string_view role) const;
  // Any route: the body, when given, must be JSON and is sent compacted; gives the reply's
  // JSON value as it came.
  base::Result<std::string> Raw(const base::Context& ctx, std::string_view method,
                                std::string_view path, std::optional<std::string_view> body) const;

  base::Result<ServerListResponse> ListServers(const base::Context& ctx) const;
  base::Result<ServerListResponse> AddServerList(const base::Context& ctx, std::string_view name,
                                                 std::string_view link,
                                                 std::string_view udp_link) const;
  base::Result<ServerListResponse> RemoveServer(const base::Context& ctx,
                                                std::string_view name) const;
  base::Result<ServerListResponse> SetServersAutoSwitch(const base::Context& ctx, bool on) const;
  base::Result<ServerListResponse> NameSingleServer(const base::Context& ctx,
                                                    std::string_view name) const;
  // The Guardian probes the servers one after the other, each for up to 12 s.
  base::Result<ServerListResponse> ProbeServers(const base::Context& ctx,
                                                std::size_t server_count) const;
  base::Status AddServer(const base::Context& ctx, std::string_view name, std::string_view link,
                         std::string_view udp_link) const;
  base::Status ReplaceServer(const base::Context& ctx, std::string_view name, std::string_view link,
                             std::string_view udp_link) const;
  base::Result<ServerSwitchResponse> SwitchServer(const base::Context& ctx,
                                                  std::string_view name) const;
  // The Core's application traffic report and socket audit report, as JSON text.
  base::Result<std::string> AppTraffic(const base::Context& ctx) const;
  base::Result<std::string> AppSockets(const base::Context& ctx) const;

 private:
  struct Call;
  base::Duration TimeoutFor(base::Duration route_budget) const;
  base::Status ServerLinkAction(const base::Context& ctx, std::string_view action,
                                std::string_view name, std::string_view link,
                                std::string_view udp_link) const;

  std::string socket_path_;
  std::optional<base::Duration> timeout_;
};

}  // namespace trelm::guardianapi
