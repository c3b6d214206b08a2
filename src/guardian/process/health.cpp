/*
 * Polls a Core's runtime state until it is complete and a connection through its SOCKS port
 * succeeds, or until time runs out. Each attempt fetches the state, validates it and only then
 * probes, so the probe runs against a state that has passed the checks. The validators are plain
 * functions without shared state; the fetch and the probe can be replaced through the checker's
 * fields.
 */
#include "guardian/process/health.h"

#include "base/clock.h"
#include "base/duration.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "coreapi/client.h"
#include "socks5/dialer.h"

namespace trelm::guardian {
namespace {

constexpr std::chrono::seconds kDefaultHealthTimeout{20};
constexpr std::chrono::milliseconds kDefaultPollInterval{100};
constexpr std::string_view kDefaultProbeAddr = "1.1.1.1:443";
constexpr std::chrono::seconds kProbeConnectTimeout{1};

// Marks errors that say only that time ran out or the caller left, which Wait keeps apart from
// real causes.
bool IsContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

base::Status ValidateRuntimeBypass(const std::vector<std::string>& bypass) {
  if (bypass.empty()) return base::Fail(base::Error("core server bypass is missing"));
  for (const auto& entry : bypass) {
    auto prefix = base::ParsePrefix(entry);
    if (!prefix || !prefix->Addr().Is4() || prefix->Bits() != 32 || prefix->Masked() != *prefix) {
      return base::Fail(base::Errorf("core server bypass {} is not an exact IPv4 /32", base::Quote(entry)));
    }
  }
  return base::Ok();
}

base::Result<std::string> LoopbackSOCKSAddr(std::string_view addr) {
  auto split = base::SplitHostPort(addr);
  if (!split || split->port.empty()) {
    return base::Fail(base::Errorf("core SOCKS address {} is invalid", base::Quote(addr)));
  }
  // Only a literal address parses, so "localhost" is refused here without any name lookup.
  auto ip = base::ParseAddr(split->host);
  if (!ip || !ip->IsLoopback()) {
    return base::Fail(base::Errorf("core SOCKS address {} is not loopback", base::Quote(addr)));
  }
  return base::JoinHostPort(ip->String(), split->port);
}

// Returns the first failure, so the order decides which message a caller sees when several things
// are wrong.
base::Status ValidateRuntimeState(const HealthTarget& target, bool dns_inside_tun,
                                  const coreapi::RuntimeState& state) {
  // AnyVersion waives this check alone; the PID must still match.
  if (!target.AnyVersion && state.Version != target.Version) {
    return base::Fail(base::Errorf("core version {} does not match expected {}", base::Quote(state.Version),
                                   base::Quote(target.Version)));
  }
  if (state.PID != target.PID) {
    return base::Fail(base::Errorf("core PID {} does not match expected {}", state.PID, target.PID));
  }
  if (!state.TunnelHealthy) return base::Fail(base::Error("core tunnel is not healthy"));
  // The listener is not required when DNS is served inside the tunnel.
  if (!state.DNSListening && !dns_inside_tun) return base::Fail(base::Error("core DNS listener is not ready"));
  if (state.TunName.empty()) return base::Fail(base::Error("core TUN name is missing"));
  if (!state.RoutesInstalled) return base::Fail(base::Error("core routes are not installed"));
  if (state.UDPRequired && !state.UDPReady) {
    return base::Fail(base::Error("required UDP transport is not ready"));
  }
  if (auto bypass = ValidateRuntimeBypass(state.ServerBypass); !bypass) return bypass;
  if (auto socks = LoopbackSOCKSAddr(state.SocksAddr); !socks) return base::Fail(socks.error());
  return base::Ok();
}

base::Status ProbeSOCKSTransport(const base::Context& ctx, const coreapi::RuntimeState& state,
                                 const std::string& target) {
  auto addr = LoopbackSOCKSAddr(state.SocksAddr);
  if (!addr) return base::Fail(addr.error());
  auto dialer = socks5::NewDialer(*addr, hostnet::DialOptions{.timeout = kProbeConnectTimeout},
                                  coreapi::SocksAuthOf(state));
  if (!dialer) return base::Fail(base::Errorf("build loopback SOCKS probe: {}", dialer.error()));
  auto conn = (*dialer)->DialContext(ctx, "tcp", target);
  if (!conn) {
    return base::Fail(base::Errorf("probe Core transport through loopback SOCKS: {}", conn.error()));
  }
  // No data is sent: reaching the target is the proof. An error from Close fails the probe as
  // well.
  return (*conn)->Close();
}

base::Result<coreapi::RuntimeState> FetchRuntimeState(const base::Context& ctx, const std::string& socket) {
  return coreapi::FetchRuntimeStateContext(ctx, socket);
}

// Makes one attempt at once and one more after each tick until one succeeds or the limit passes.
// Unset fields fall back to defaults here, so a default-constructed checker is usable.
std::pair<coreapi::RuntimeState, base::Status> HealthChecker::Wait(const base::Context& ctx,
                                                                   const HealthTarget& target) const {
  const FetchFunc fetch = fetchRuntime ? fetchRuntime : FetchFunc(FetchRuntimeState);
  const ProbeFunc probe_through = probe ? probe : ProbeFunc(ProbeSOCKSTransport);
  const auto limit = target.Timeout > std::chrono::nanoseconds::zero()
                         ? target.Timeout
                         : std::chrono::nanoseconds(kDefaultHealthTimeout);
  const std::string socket = SockPath.empty() ? std::string(coreapi::kCoreSocketPath) : SockPath;
  const std::string probe_addr = ProbeAddr.empty() ? std::string(kDefaultProbeAddr) : ProbeAddr;
  auto [health, cancel] = base::WithTimeout(ctx, limit);
  base::Ticker ticker(health.clock(), PollInterval > std::chrono::nanoseconds::zero()
                                          ? PollInterval
                                          : std::chrono::nanoseconds(kDefaultPollInterval));
  coreapi::RuntimeState last;
  std::optional<base::Error> last_error;
  // Runs under health, not ctx, so the fetch and the probe are given the overall limit too.
  auto attempt = [&]() -> base::Status {
    auto state = fetch(health, socket);
    if (!state) return base::Fail(state.error());
    // Stored before validation, so a state that fails the checks is still returned with the error.
    // A failed fetch leaves the earlier state in place.
    last = *state;
    if (auto valid = ValidateRuntimeState(target, DNSInsideTUN, last); !valid) return valid;
    return probe_through(health, last, probe_addr);
  };
  for (;;) {
    auto result = attempt();
    if (result) {
      cancel();
      return {last, base::Ok()};
    }
    // Keeps the last real cause. If one attempt finds the tunnel unhealthy and the limit cuts off
    // the next fetch, the message still names the tunnel.
    if (!IsContextError(result.error())) last_error = result.error();
    if (!ticker.Wait(health)) break;
  }
  // Both are read before cancel(), which would otherwise end health itself.
  std::optional<base::Error> caller = ctx.Err();
  std::optional<base::Error> own = health.Err();
  cancel();
  // The caller's own end comes first, then the last real failure with the limit, and the bare
  // context error only when no attempt gave a cause.
  if (caller) return {last, base::Fail(*caller)};
  if (last_error) {
    return {last, base::Fail(base::Errorf("core health check timed out after {}: {}",
                                          base::FormatDuration(limit), *last_error))};
  }
  return {last, base::Fail(own.value_or(base::Error(base::ErrDeadlineExceeded)))};
}

}  // namespace trelm::guardian
