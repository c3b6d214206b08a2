/*
 * Runs the periodic check and keeps the state of a down period. Run waits, Step chooses between
 * the whole check in Tick and the short recheck, and Tick goes from the first failed check through
 * the move retry and the diagnosis to the automatic switch. A zero down_since_ means that no down
 * period is open. That time and the other check times belong to the watch's own task and take no
 * lock, while the published down record and last switch event are shared under mu_.
 */
#include "guardian/watch/tunnel_watch.h"

#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "config/config.h"
#include "localsettings/localsettings.h"
#include "setup/links.h"

namespace trelm::guardian {

WatchedServers ReadWatchedServers(const std::string& config_path) {
  WatchedServers out;
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return out;
  auto parsed = config::Parse(*bytes, config_path);
  if (!parsed) return out;
  // Copied, not moved, because the parsed configuration is handed out whole as well.
  out.servers = parsed->servers;
  const config::Server* current = nullptr;
  for (const config::Server& server : out.servers) {
    if (setup::SameServerName(server.name, parsed->current)) current = &server;
  }
  // When no entry has the current name, the first server stands in for it.
  if (current == nullptr && !out.servers.empty()) current = &out.servers.front();
  if (current != nullptr) out.current = *current;
  out.parsed = std::move(*parsed);
  return out;
}

std::optional<CurrentPair> ReadCurrentPair(const std::string& config_path) {
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, config_path);
  if (!parsed || parsed->server.empty()) return std::nullopt;
  return CurrentPair{.name = parsed->current, .link = parsed->server, .udp = parsed->udp.transport};
}

// The lock is taken from deps_, as the parameter has been moved from by then; deps_ must stay
// declared before edit_lock_.
TunnelWatch::TunnelWatch(TunnelWatchDeps deps, std::optional<ServerAddressMove> move)
    : deps_(std::move(deps)),
      edit_lock_(deps_.EditLock),
      address_move_(std::move(move)) {}

void TunnelWatch::Run(const base::Context& ctx) {
  std::chrono::seconds period = kTunnelWatchEvery;
  base::Ticker ticker(*deps_.Clock, period);
  while (ticker.Wait(ctx)) {
    const std::chrono::seconds next = Step(ctx);
    // The ticker is reset only when the period changes, 10 s to 1 s as the tunnel goes down and
    // back again when it recovers.
    if (next != period) ticker.Reset(period = next);
  }
}

std::chrono::seconds TunnelWatch::Step(const base::Context& ctx) {
  // By the clock rather than by count: a recheck that waits out its time-out must not put off
  // the whole check, whose diagnosis and switching keep their 10 s rhythm.
  if (InDownPeriod() && Clock() - last_check_ < kTunnelWatchEvery) {
    RecheckDownPeriod(ctx);
  } else {
    // Set before the check, so the 10 s run from start to start however long the diagnosis takes.
    last_check_ = Clock();
    Tick(ctx);
  }
  return InDownPeriod() ? kTunnelDownRecheckEvery : kTunnelWatchEvery;
}

// Can end a down period but not begin or diagnose one; protection being off is left to the next
// whole check.
void TunnelWatch::RecheckDownPeriod(const base::Context& ctx) {
  if (!DesiredOn()) return;
  const base::TimePoint now = Clock();
  auto healthy = CheckHealth(ctx);
  if (healthy && *healthy) EndDownPeriod(now);
}

// A failed result means the health could not be read, which Tick treats differently from a
// readable false.
base::Result<bool> TunnelWatch::CheckHealth(const base::Context& ctx) const {
  if (!deps_.TunnelHealthy) return base::Fail(base::Error("tunnel health unavailable"));
  auto [bounded, cancel] = base::WithTimeout(ctx, kTunnelWatchCheckTimeout);
  auto healthy = deps_.TunnelHealthy(bounded);
  cancel();
  return healthy;
}

void TunnelWatch::SetDown(std::optional<guardianapi::TunnelDown> down) {
  std::lock_guard lock(mu_);
  down_ = std::move(down);
}

void TunnelWatch::EndDownPeriod(base::TimePoint now) {
  // Also reached on healthy ticks with no down period open, which log nothing.
  if (!base::IsZero(down_since_)) {
    base::Log("guardian_tunnel_down_ended after={}",
              base::FormatDuration(base::Round(now - down_since_, std::chrono::seconds(1))));
  }
  down_since_ = base::ZeroTime();
  SetDown(std::nullopt);
}

bool TunnelWatch::AutoSwitchOn(const WatchedServers& configured) const {
  // An unreadable configuration or settings file counts as switching turned off.
  if (!configured.parsed) return false;
  auto settings = localsettings::Load(deps_.SettingsPath.empty() ? localsettings::Path() : deps_.SettingsPath);
  return settings && settings->servers_auto_switch;
}

void TunnelWatch::Tick(const base::Context& ctx) {
  const base::TimePoint now = Clock();
  if (!DesiredOn()) {
    down_since_ = base::ZeroTime();
    SetDown(std::nullopt);
    return;
  }
  auto healthy = CheckHealth(ctx);
  if (healthy && *healthy) {
    EndDownPeriod(now);
    return;
  }
  if (base::IsZero(down_since_)) {
    down_since_ = now;
    diagnosed_at_ = base::ZeroTime();
  }
  const WatchedServers configured = ReadWatchedServers(deps_.ConfigPath);
  guardianapi::TunnelDown record{.Since = base::FormatRFC3339UTC(down_since_), .Server = configured.current.name};
  // For the first 60 s the record is published without a cause, so a short outage is neither
  // probed nor switched.
  if (now - down_since_ < kTunnelDownDiagnoseAfter) {
    SetDown(record);
    return;
  }
  // Skipped when the health could not be read. True means the retry ran or is being waited for, so
  // the tick ends.
  if (healthy && RetryServerAddressMove(ctx, now)) return;
  const std::optional<guardianapi::TunnelDown> previous = CurrentDown();
  // The published cause stands in the meantime: diagnosed at 60 s down, it is looked at again at
  // 240 s.
  if (previous && !previous->Cause.empty() && now - diagnosed_at_ < kTunnelDownRediagnoseEvery) return;

  std::vector<config::Server> others;
  for (const config::Server& server : configured.servers) {
    if (!setup::SameServerName(server.name, configured.current.name)) others.push_back(server);
  }
  const std::vector<std::string> transports =
      configured.parsed ? configured.parsed->transports : std::vector<std::string>{};
  // The second argument is true when the health read itself failed, not when the tunnel is merely
  // unhealthy.
  Diagnosis diagnosis = Diagnose(ctx, !healthy, transports, others);
  diagnosed_at_ = now;
  record.Cause = diagnosis.cause;
  if (record.Cause == "server_tunnel_failed" && deps_.FleetAdminOf) {
    record.FleetAdmin = deps_.FleetAdminOf(configured.current.name);
  }
  SetDown(record);
  // A repeated diagnosis with the same cause updates the record but is not logged again.
  if (!previous || previous->Cause != record.Cause) {
    base::Log("guardian_tunnel_down cause={} server={} since={}", record.Cause, base::Quote(record.Server),
              record.Since);
  }
  const bool points_at_server = diagnosis.cause == "server_name_fails" || diagnosis.cause == "server_unreachable" ||
                                diagnosis.cause == "server_tunnel_failed";
  // The last attempt outlives the down period, so a tunnel that keeps failing and recovering does
  // not switch each time.
  const bool cooled_down = base::IsZero(last_attempt_) || now - last_attempt_ >= kAutoSwitchCooldown;
  if (points_at_server && !diagnosis.candidates.empty() && cooled_down && AutoSwitchOn(configured)) {
    if (AutoSwitch(ctx, configured.current, diagnosis.candidates, diagnosis.cause, now)) last_attempt_ = now;
  }
}

void TunnelWatch::Attach(guardianapi::Status& status) {
  std::lock_guard lock(mu_);
  // Fields without a value are left as the caller had them.
  if (down_) status.TunnelDownInfo = down_;
  if (last_) status.LastAutoSwitch = last_;
}

std::optional<guardianapi::TunnelDown> TunnelWatch::CurrentDown() const {
  std::lock_guard lock(mu_);
  return down_;
}

std::optional<guardianapi::AutoSwitchEvent> TunnelWatch::LastAutoSwitch() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace trelm::guardian
