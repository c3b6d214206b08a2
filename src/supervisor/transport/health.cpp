/*
 * Polls a freshly started tunnel until it is healthy and, after a time-out, explains the failure
 * from a direct TCP dial to the link's server. awaitTunnelHealthOrDiagnose joins the two halves:
 * the wait's error, tagged ErrTunnelUnhealthy, becomes the cause that diagnoseUnhealthyTunnel
 * wraps in a narrower verdict. A dial built by diagnosisDialWithUnboundRetry reports a path
 * mismatch as a typed detail on its error. The diagnosis rules out local and undecidable causes
 * first, so "unreachable" is the verdict that remains at the end.
 */
#include "supervisor/transport/health.h"

#include <chrono>

#include "base/host_port.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/bound_dialer.h"
#include "linkkind/kind.h"
#include "supervisor/lifecycle/start_failure.h"
#include "tunnel/link.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHealthTick = 100ms;
// Covers the whole dial function, so a bound attempt and the unbound dial that follows it share
// these 5 s.
constexpr base::Duration kDiagnosisBudget = 5s;
constexpr std::size_t kStderrLinesShown = 5;

base::Error answersOffTheTunnelPathError(base::Error unbound) {
  base::Error err(fmt::format(
      "the server answered on the physical interface, but not along the tunnel's own route ({})",
      unbound.message()));
  // The detail lets diagnoseUnhealthyTunnel recognise this case by type. The move has to follow
  // the formatting above, which reads the message of `unbound`.
  err.WithDetail(answersOffTheTunnelPath{std::move(unbound)});
  return err;
}

// Owns `bound`: hands it back when the unbound dial connects too, closes it otherwise. The second
// connection is only evidence and is closed at once.
base::Result<std::unique_ptr<hostnet::Conn>> confirmAlongTheTunnelsPath(
    const base::Context& ctx, std::unique_ptr<hostnet::Conn> bound, const diagnosisDial& unbound,
    std::string_view network, std::string_view address) {
  auto routed = unbound(ctx, network, address);
  if (routed) {
    (void)(*routed)->Close();
    return bound;
  }
  (void)bound->Close();
  base::Log("core_start_diagnosis_path_diverges addr={} unbound_err={}", address,
            routed.error().message());
  return base::Fail(answersOffTheTunnelPathError(routed.error()));
}

bool isNameResolutionFailure(const base::Error& err) {
  return base::As<hostnet::LookupError>(err) != nullptr;
}

}  // namespace

base::Error withTunnelStderr(base::Error err, const std::vector<std::string>& lines) {
  if (lines.empty()) return err;
  // With 7 lines this is 2, so the third to the seventh are shown; with 5 or fewer it is 0. The
  // comparison comes first because the unsigned subtraction would wrap.
  const std::size_t first = lines.size() > kStderrLinesShown ? lines.size() - kStderrLinesShown : 0;
  const std::vector<std::string> shown(lines.begin() + first, lines.end());
  base::Error out(err.message() + "\n  " + base::JoinStrings(shown, "\n  "));
  out.WithCause(std::move(err));
  return out;
}

base::Status waitTunnelHealthy(const base::Context& ctx, const tunnel::Tunnel& tunnel,
                               base::Duration timeout) {
  const auto deadline = ctx.clock().Now() + timeout;
  // Health is tested before the context and the deadline, so a tunnel that is already healthy
  // succeeds even with a zero timeout or an ended context.
  while (!tunnel.Healthy()) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    const auto left = ctx.clock().Until(deadline);
    if (left <= base::Duration(0)) {
      const tunnel::Stats stats = tunnel.Stats();
      std::string text = fmt::format("the trelm tunnel health check timed out after {}: restarts={}",
                                     timeout, stats.Restarts);
      // What went wrong locally (a folder not writable, a device refused) is only known here.
      if (!stats.LastError.empty()) text += "; the tunnel's last error: " + stats.LastError;
      base::Error timed_out(std::move(text));
      // The tag goes on last, around the stderr text; awaitTunnelHealthOrDiagnose tells a time-out
      // from a cancellation by it.
      return base::Fail(taggedStartFailure(
          withTunnelStderr(std::move(timed_out), tunnel.RecentStderr()), ErrTunnelUnhealthy));
    }
    // With 40 ms left this waits 40 ms, not a full tick, so the time-out is not overshot. An ended
    // context is noticed at the top of the next round.
    ctx.Wait(std::min(left, kHealthTick));
  }
  return base::Ok();
}

base::Status awaitTunnelHealthOrDiagnose(const base::Context& ctx, const tunnel::Tunnel& tunnel,
                                         base::Duration timeout, std::string_view link,
                                         const diagnosisDialFactory& factory) {
  auto healthy = waitTunnelHealthy(ctx, tunnel, timeout);
  if (healthy) return base::Ok();
  if (!base::Is(healthy.error(), ErrTunnelUnhealthy)) return healthy;
  return base::Fail(diagnoseUnhealthyTunnel(ctx, link, factory, healthy.error()));
}

// The sentinel decides the start-failure code. The cause goes into Errorf as an error, not as
// text, so base::Is still finds its own tag underneath.
base::Error tunnelUndetermined(const base::Sentinel& sentinel, base::Error cause,
                               std::string_view why) {
  return taggedStartFailure(
      base::Errorf("it could not be determined whether the server is still there ({}): {}", why,
                   cause),
      sentinel);
}

base::Result<std::string> serverDialAddress(std::string_view link) {
  auto host = tunnel::ServerHost(link);
  if (!host) return base::Fail(host.error());
  auto port = tunnel::ServerPort(link);
  if (!port) return base::Fail(port.error());
  return base::JoinHostPort(*host, std::to_string(*port));
}

base::Error diagnoseUnhealthyTunnel(const base::Context& ctx, std::string_view link,
                                    const diagnosisDialFactory& factory, base::Error cause) {
  const std::string kind = linkkind::Kind(link);
  // Decided before the address is parsed or a dial is made: a failed TCP dial to a UDP server
  // would otherwise be reported as an unreachable server.
  if (!linkkind::AnswersTCP(kind)) {
    return tunnelUndetermined(
        ErrTunnelUndeterminedUDPTransport, std::move(cause),
        fmt::format("{} runs over UDP, so a single TCP dial cannot observe that server", kind));
  }
  auto address = serverDialAddress(link);
  if (!address) {
    return tunnelUndetermined(ErrTunnelUnhealthy, std::move(cause),
                              "host:port could not be parsed out of the server link");
  }
  // A null factory and a factory that returns an empty function both end in the check below;
  // calling an empty std::function would throw.
  const diagnosisDial dial = factory ? factory() : diagnosisDial();
  if (!dial) {
    return tunnelUndetermined(ErrTunnelUnhealthy, std::move(cause),
                              "no diagnostic dialer is available");
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kDiagnosisBudget);
  auto conn = dial(limited, "tcp", *address);
  cancel();
  if (conn) {
    (void)(*conn)->Close();
    return taggedStartFailure(
        base::Errorf("the TCP port on the server {} is answering: {}", *address, cause),
        ErrTunnelHandshakeFailed);
  }
  const base::Error& dial_err = conn.error();
  // The server did answer in this case, so it must leave before the verdicts below, which all
  // speak of a dial that got no connection.
  if (const auto* off_path = base::As<answersOffTheTunnelPath>(dial_err)) {
    return taggedStartFailure(
        base::Errorf("the server {} answers on the physical interface, but not along the "
                     "tunnel's route on this machine ({}): {}",
                     *address, off_path->unbound.message(), cause),
        ErrTunnelLocalRoute);
  }
  // Looks at the caller's context, not `limited`: using up the 5 s budget is no interruption and
  // goes on to the checks below.
  if (ctx.Done()) {
    return tunnelUndetermined(
        ErrTunnelUnhealthy, std::move(cause),
        fmt::format("the diagnosis itself was interrupted: {}", ctx.Err()->message()));
  }
  // Without an address no connection was attempted, so nothing is known about the server itself.
  if (isNameResolutionFailure(dial_err)) {
    return tunnelUndetermined(ErrTunnelUnhealthy, std::move(cause),
                              fmt::format("the server's domain did not resolve: {}",
                                          dial_err.message()));
  }
  if (hostnet::DialFailedBeforeLeavingThisMachine(dial_err)) {
    return tunnelUndetermined(
        ErrTunnelUndeterminedLocalDial, std::move(cause),
        fmt::format("this dial failed on this machine ({})", dial_err.message()));
  }
  return taggedStartFailure(
      base::Errorf("no TCP connection to the server {} was established ({}): {}", *address,
                   dial_err.message(), cause),
      ErrTunnelUnreachable);
}

// Both dials move into the closure, which can therefore outlive the caller's copies. When the
// bound dial fails on this machine, the unbound result is returned whole, success or failure; any
// other bound failure, such as a refusal, is returned without a second dial.
diagnosisDial diagnosisDialWithUnboundRetry(diagnosisDial bound, diagnosisDial unbound) {
  return [bound = std::move(bound), unbound = std::move(unbound)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::unique_ptr<hostnet::Conn>> {
    auto conn = bound(ctx, network, address);
    if (conn) return confirmAlongTheTunnelsPath(ctx, std::move(*conn), unbound, network, address);
    if (hostnet::DialFailedBeforeLeavingThisMachine(conn.error())) {
      base::Log("core_start_diagnosis_unbound_retry addr={} bound_err={}", address,
                conn.error().message());
      return unbound(ctx, network, address);
    }
    return conn;
  };
}

}  // namespace trelm::supervisor::detail
