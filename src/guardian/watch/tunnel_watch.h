// The tunnel watch: every 10 s while protection is wanted it asks the Core whether the tunnel
// is healthy. A failed check publishes a tunnel-down record for the status and, until the
// tunnel is healthy again, asks once a second in between, so the end of the period (and the
// length it logs) is known to the second rather than to the 10 s step; after 60 s down
// it diagnoses the cause (at most once every 180 s) and, when the user turned automatic
// switching on and the cause points at the server, hot-switches the running Core to another
// configured server (at most one counted attempt every 10 minutes). Before diagnosing it lets
// a pending server-address move reconnect the Core to the moved server's new address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "coreapi/records.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/contract/controller.h"
#include "guardian/servers/servers_route.h"
#include "guardian/servers/switch_flag.h"
#include "guardian/watch/address_move.h"
#include "guardianapi/status.h"
#include "tristate/tristate.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kTunnelWatchEvery{10};
inline constexpr std::chrono::seconds kTunnelDownRecheckEvery{1};
inline constexpr std::chrono::seconds kTunnelDownDiagnoseAfter{60};
inline constexpr std::chrono::seconds kTunnelDownRediagnoseEvery{180};
inline constexpr std::chrono::seconds kAutoSwitchCooldown{600};
inline constexpr std::chrono::seconds kTunnelWatchProbeBudget{12};
// Each health check, the re-check before switching and a move retry's runtime read.
inline constexpr std::chrono::seconds kTunnelWatchCheckTimeout{3};
inline constexpr std::chrono::seconds kMoveRetryDelay{10};
inline constexpr std::chrono::seconds kMoveRetryAfterFailure{180};
inline constexpr std::size_t kMaxOtherServersProbed = 5;
inline constexpr std::size_t kMaxAutoSwitchCandidates = 3;

using TunnelProbe = std::function<base::Result<coreapi::ProbeResult>(const base::Context&, const std::string& host,
                                                                     std::int64_t port)>;

// What the watch asks of the world; the daemon fills them from the Core's control socket.
struct TunnelWatchDeps {
  std::string ConfigPath;
  std::string SettingsPath;
  std::function<std::string()> Desired;
  std::function<base::Result<bool>(const base::Context&)> TunnelHealthy;
  TunnelProbe Probe;
  std::function<tristate::Tristate(const base::Context&)> DirectEgress;
  ServerSwitch Switch;
  std::function<base::Result<coreapi::RuntimeState>(const base::Context&)> Runtime;
  std::function<std::string(const std::string& server_name)> FleetAdminOf;
  base::Clock* Clock = &base::RealClock();
  SwitchInFlight* SwitchFlag = &ProcessSwitchInFlight();
  // Shared with every other editor of the configuration file in this process.
  ConfigEditLock& EditLock;
};

// Why the tunnel is down.
struct TunnelDownFacts {
  tristate::Tristate DirectEgress = tristate::Tristate::Unknown;
  std::string Answer;  // "answered", "dns", "no_answer", "local", "unknown" or empty
  bool UDPOnly = false;
  std::size_t OthersProbed = 0;
  std::size_t OthersAnswered = 0;
};

// "local_network", "server_name_fails", "server_tunnel_failed", "undetermined",
// "no_server_reachable" or "server_unreachable" (a failed health read is "trelm" earlier).
std::string ClassifyTunnelDown(const TunnelDownFacts& facts);

// The configuration as the watch reads it: none, no servers and an empty current server when
// it cannot be read or parsed.
struct WatchedServers {
  std::optional<config::Config> parsed;
  std::vector<config::Server> servers;
  config::Server current;
};
WatchedServers ReadWatchedServers(const std::string& config_path);

// The configuration's current name with its active server link and UDP link; none when it
// cannot be read or has no server link.
std::optional<CurrentPair> ReadCurrentPair(const std::string& config_path);

class TunnelWatch : public TunnelWatchFacts, public ServerMoveWatch {
 public:
  TunnelWatch(TunnelWatchDeps deps, std::optional<ServerAddressMove> move);

  // One check every 10 s until ctx ends; the first comes 10 s after the start.
  void Run(const base::Context& ctx);
  // One step of Run: the whole check, or within a down period only the once-a-second recheck
  // that ends it. Returns how long Run waits before the next step.
  std::chrono::seconds Step(const base::Context& ctx);
  void Tick(const base::Context& ctx);

  void Attach(guardianapi::Status& status) override;
  std::optional<guardianapi::TunnelDown> CurrentDown() const;
  std::optional<guardianapi::AutoSwitchEvent> LastAutoSwitch() const;

  bool RememberServerAddressMove(const std::string& name, const std::string& link,
                                 const std::optional<CurrentPair>& previous_current) override;
  void RenamePendingMove(const std::string& old_name, const std::string& new_name) override;
  void NoteServerAddressSwitch(const std::string& name, const std::string& host, bool applied,
                               const std::string& outcome) override;
  // True when the tick must stop here (the retry ran, or a held move waits for its time).
  bool RetryServerAddressMove(const base::Context& ctx, base::TimePoint now);
  std::optional<ServerAddressMove> PendingMove() const;

 private:
  struct Diagnosis {
    std::string cause;
    std::vector<config::Server> candidates;
  };

  base::TimePoint Clock() const { return deps_.Clock->Now(); }
  bool DesiredOn() const { return deps_.Desired && deps_.Desired() == "on"; }
  base::Result<bool> CheckHealth(const base::Context& ctx) const;
  void SetDown(std::optional<guardianapi::TunnelDown> down);
  void EndDownPeriod(base::TimePoint now);
  bool InDownPeriod() const { return !base::IsZero(down_since_); }
  void RecheckDownPeriod(const base::Context& ctx);

  Diagnosis Diagnose(const base::Context& ctx, bool health_failed, const std::vector<std::string>& transports,
                     const std::vector<config::Server>& others) const;
  std::pair<std::vector<config::Server>, std::size_t> ProbeOthers(const base::Context& ctx,
                                                                  const std::vector<config::Server>& others) const;
  bool AutoSwitchOn(const WatchedServers& configured) const;
  bool AutoSwitch(const base::Context& ctx, const config::Server& from, const std::vector<config::Server>& candidates,
                  const std::string& cause, base::TimePoint now);
  void RestoreAfterAutoSwitch(const std::string& failed, const std::string& from);

  void StoreAddressMove(std::optional<ServerAddressMove> move);

  const TunnelWatchDeps deps_;
  ConfigEditLock& edit_lock_;

  mutable std::mutex mu_;
  std::optional<guardianapi::TunnelDown> down_;
  std::optional<guardianapi::AutoSwitchEvent> last_;

  // The watch's own task.
  base::TimePoint down_since_ = base::ZeroTime();
  base::TimePoint diagnosed_at_ = base::ZeroTime();
  base::TimePoint last_attempt_ = base::ZeroTime();
  base::TimePoint last_check_ = base::ZeroTime();  // the last whole check, for Step

  // Changed only by holders of the switch flag; the lock keeps readers from tearing it.
  mutable std::mutex move_mu_;
  std::optional<ServerAddressMove> address_move_;
};

}  // namespace trelm::guardian
