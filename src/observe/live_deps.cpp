/*
 * Binds the fact sources of an observation to the running system. The TUN name and the tunnel's
 * health come from one cached read of the Core's runtime state, made when either is first asked
 * for; the other sources do their lookup at each call. Small adapters translate the results of
 * other modules, keeping "unsupported" and "not known" apart from a plain false.
 */
#include "observe/live_deps.h"

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "coreapi/client.h"
#include "hostnet/route_lookup.h"
#include "install/dns_takeover.h"
#include "platform/os.h"

namespace trelm::observe {
namespace {

// One read of the runtime state for both facts that need it, whichever asks first.
class CachedRuntimeState {
 public:
  explicit CachedRuntimeState(std::string socket) : socket_(std::move(socket)) {}

  const base::Result<coreapi::RuntimeState>& Get() {
    // A second caller waits for the first and gets the same result, a returned failure included: a
    // failed read is not repeated for the life of this object.
    std::call_once(once_, [this] {
      // The control-socket client's own limits bound the read; the observation's context
      // does not cut it short.
      state_ = coreapi::FetchRuntimeStateContext(base::Context::Background(), socket_);
      // Only these two errors prove that no Core serves. Any other failure is passed on without
      // the sentinel, so the capture stays unknown instead of becoming False.
      if (!state_ && (base::Is(state_.error(), base::http::ErrConnectionRefused) ||
                      base::Is(state_.error(), base::http::ErrNoSocket))) {
        base::Error absent = base::Errorf("{}: {}", ErrCoreAbsent.text(), state_.error());
        // The sentinel is what the observation steps test for; the text is for the reader.
        absent.WithSentinel(ErrCoreAbsent);
        state_ = base::Fail(std::move(absent));
      }
    });
    return state_;
  }

 private:
  std::string socket_;
  std::once_flag once_;
  // An error until the first Get replaces it, so an unread state cannot pass for a successful one.
  base::Result<coreapi::RuntimeState> state_ = base::Fail(base::Error("runtime state not read"));
};

base::Error UnsupportedDNSError(std::string_view detail) {
  const std::string_view trimmed = base::TrimSpace(detail);
  if (trimmed.empty()) return base::Error("本平台不支持 DNS 接管观测");
  return base::Errorf("本平台不支持 DNS 接管观测:{}", trimmed);
}

base::Result<DNSResult> InspectSystemDNS(const base::Context& ctx) {
  install::DNSOutcome outcome = install::InspectDNSContext(ctx, "");
  if (!outcome.result) return base::Fail(outcome.result.error());
  // Checked before Enabled is used; otherwise an unsupported platform would be reported as DNS not
  // managed instead of unknown with a reason.
  if (!outcome.status.Supported) return base::Fail(UnsupportedDNSError(outcome.status.Detail));
  return DNSResult{.Servers = outcome.status.Servers, .Enabled = outcome.status.Enabled};
}

base::Result<Tristate> LiveDirectEgress(const base::Context& ctx) {
  auto egress = hostnet::DirectEgressReachable(ctx);
  if (!egress) return base::Fail(egress.error());
  // A lookup that worked but reached no verdict is unknown without an error, so it leaves no entry
  // in Errors.
  if (!egress->known) return Tristate::Unknown;
  return tristate::FromBool(egress->reachable);
}

}  // namespace

Deps LiveDeps(std::string core_socket) {
  // Shared, because two functions use it and both outlive this call. Running a second observation
  // over the same Deps would see the first runtime read again.
  auto runtime = std::make_shared<CachedRuntimeState>(std::move(core_socket));
  Deps deps;
  deps.TunName = [runtime]() -> base::Result<std::string> {
    const auto& state = runtime->Get();
    if (!state) return base::Fail(state.error());
    return state->TunName;
  };
  deps.FetchRuntime = [runtime]() -> base::Result<RuntimeResult> {
    const auto& state = runtime->Get();
    if (!state) return base::Fail(state.error());
    return RuntimeResult{.TunnelHealthy = state->TunnelHealthy};
  };
  deps.BarrierCIDRs = [] { return barriercidr::Blocking(); };
  deps.LookupRoute = [](const base::Context& ctx, std::string_view destination,
                        bool ipv6) -> base::Result<RouteResult> {
    auto route = hostnet::LookupRoute(ctx, destination, ipv6);
    if (!route) return base::Fail(route.error());
    return RouteResult{.Interface = route->interface, .Reject = route->reject};
  };
  deps.InspectDNS = InspectSystemDNS;
  deps.DirectEgress = LiveDirectEgress;
  deps.Now = [] { return base::RealClock().Now(); };
  deps.NotApplicable = NotApplicableForPlatform(platform::kOS);
  return deps;
}

}  // namespace trelm::observe
