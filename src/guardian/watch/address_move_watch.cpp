// The tunnel watch's side of a pending server-address move: the server edits register, rename
// or clear it through the watch, and the watch's check retries it once the tunnel is down.
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "config/digest.h"
#include "guardian/servers/switch_restore.h"
#include "guardian/watch/tunnel_watch.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

// The hosts differ ignoring case, or both ports are known and differ; false when either host
// cannot be read.
bool ServerEndpointMoved(const std::string& old_link, const std::string& new_link) {
  const auto old_host = setup::LinkHost(setup::DecodeLink(old_link));
  const auto new_host = setup::LinkHost(setup::DecodeLink(new_link));
  if (!old_host || !new_host) return false;
  if (base::ToLower(*old_host) != base::ToLower(*new_host)) return true;
  const int old_port = setup::LinkPort(setup::DecodeLink(old_link));
  const int new_port = setup::LinkPort(setup::DecodeLink(new_link));
  // Port 0 counts as unknown: 443 to 8443 on one host is a move, 443 against an unreadable port is
  // not.
  return old_port != 0 && new_port != 0 && old_port != new_port;
}

std::string HostOf(const std::string& link) {
  return base::ToLower(setup::LinkHost(setup::DecodeLink(link)).value_or(""));
}

}  // namespace

// Hands out a copy, so an edit to it takes effect only once it goes back through StoreAddressMove.
std::optional<ServerAddressMove> TunnelWatch::PendingMove() const {
  std::lock_guard lock(move_mu_);
  return address_move_;
}

void TunnelWatch::StoreAddressMove(std::optional<ServerAddressMove> move) {
  {
    std::lock_guard lock(move_mu_);
    // An applied switch clears the move whether or not one is pending; with none, the file is left
    // alone.
    if (!move && !address_move_) return;
    address_move_ = move;
  }
  if (deps_.ConfigPath.empty()) return;
  auto stored = StoreServerAddressMoveFile(deps_.ConfigPath, move);
  // The new value already stands in memory, so a failed write is logged and not passed on to the
  // caller.
  if (!stored && !base::IsErrno(stored.error(), ENOENT)) {
    base::Log("guardian_server_move_state_write_failed err={}", stored.error().message());
  }
}

bool TunnelWatch::RememberServerAddressMove(const std::string& name, const std::string& link,
                                            const std::optional<CurrentPair>& previous) {
  if (!deps_.Runtime || !deps_.Switch || !previous || !ServerEndpointMoved(previous->link, link)) return false;
  const auto pair = ReadCurrentPair(deps_.ConfigPath);
  // The edit must already be in the configuration: the move is kept only when the current server
  // has this name and the new link.
  if (!pair || !setup::SameServerName(pair->name, name) || pair->link != setup::DecodeLink(link)) return false;
  const std::string prior_digest = config::TransportDigest(previous->link, previous->udp);
  std::optional<ServerAddressMove> pending = PendingMove();
  ServerAddressMove move;
  // An edit on top of a pending move keeps what was gathered. After A to B and then B to C the set
  // holds A and B, so a Core still running A can be recognised.
  if (pending && pending->Matches(previous->name, prior_digest)) move = std::move(*pending);
  move.previous_digests.insert(prior_digest);
  move.previous_digests.insert(config::TransportDigest(previous->link, ""));
  move.previous_hosts.insert(HostOf(previous->link));
  move.name = name;
  move.digest = config::TransportDigest(pair->link, pair->udp);
  move.target_host = HostOf(link);
  // Until this time the held move makes RetryServerAddressMove return true, which stops the tick
  // before diagnosis and automatic switching.
  move.retry_at = Clock() + kMoveRetryDelay;
  move.hold_alternative = true;
  StoreAddressMove(std::move(move));
  return true;
}

void TunnelWatch::RenamePendingMove(const std::string& old_name, const std::string& new_name) {
  std::optional<ServerAddressMove> move = PendingMove();
  if (!move || !setup::SameServerName(move->name, old_name)) return;
  // The retry matches the move against the configuration's current name, so a rename has to be
  // carried into it.
  move->name = new_name;
  StoreAddressMove(std::move(move));
}

void TunnelWatch::NoteServerAddressSwitch(const std::string& name, const std::string&, bool applied,
                                          const std::string& outcome) {
  if (applied) {
    StoreAddressMove(std::nullopt);
    return;
  }
  std::optional<ServerAddressMove> move = PendingMove();
  // After these two outcomes the move keeps the retry time it had; other failures push it back by
  // 180 s and hold the alternatives.
  if (!move || !setup::SameServerName(move->name, name) || outcome == "arm_failed" || outcome == "rolled_back") {
    return;
  }
  move->retry_at = Clock() + kMoveRetryAfterFailure;
  move->hold_alternative = true;
  StoreAddressMove(std::move(move));
}

bool TunnelWatch::RetryServerAddressMove(const base::Context& ctx, base::TimePoint now) {
  // Taken before the move is read and held until return, since only holders of the flag may change
  // the move. Returning false lets the tick go on to the diagnosis.
  auto flag = deps_.SwitchFlag->TryTake();
  if (!flag.held()) return false;
  std::optional<ServerAddressMove> move = PendingMove();
  if (!move || ctx.Err() || !DesiredOn()) return false;
  const auto pair = ReadCurrentPair(deps_.ConfigPath);
  if (!pair) return false;
  const std::string next_digest = config::TransportDigest(pair->link, pair->udp);
  // The configuration has since gone to another server or link, so the move no longer applies and
  // is dropped.
  if (!move->Matches(pair->name, next_digest)) {
    StoreAddressMove(std::nullopt);
    return false;
  }
  if (now < move->retry_at) return move->hold_alternative;
  if (!deps_.Runtime || !deps_.Switch) return false;
  auto [bounded, cancel] = base::WithTimeout(ctx, kTunnelWatchCheckTimeout);
  auto runtime = deps_.Runtime(bounded);
  cancel();
  const std::string next_primary = config::TransportDigest(pair->link, "");
  // Switches only a Core that reports an unhealthy tunnel and still runs one of the previous
  // transports. The context and the wanted state are read again because the runtime read may have
  // taken up to 3 s.
  if (!runtime || runtime->TunnelHealthy || !move->OnPreviousTransport(next_digest, next_primary, *runtime) ||
      ctx.Err() || !DesiredOn()) {
    return false;
  }
  auto switched = deps_.Switch(pair->name, pair->link, pair->udp);
  if (!switched) {
    move->retry_at = Clock() + kMoveRetryAfterFailure;
    // With the Core known to be on its previous server, later ticks may diagnose and switch
    // elsewhere while the retry waits; otherwise they are held.
    move->hold_alternative = !SwitchLeftPreviousServer(switched.error());
    const std::string moved = move->name;
    StoreAddressMove(std::move(move));
    base::Log("guardian_server_move_retry_failed name={} outcome={}", base::Quote(moved),
              SwitchOutcomeCode(switched.error()));
    return true;
  }
  const std::string moved = move->name;
  StoreAddressMove(std::nullopt);
  // Closes the down period here, so a later failed check starts a new one with its own 60 s.
  down_since_ = base::ZeroTime();
  SetDown(std::nullopt);
  base::Log("guardian_server_move_recovered name={}", base::Quote(moved));
  return true;
}

}  // namespace trelm::guardian
