/*
 * Gathers the relay and control addresses of the overlay bypass. At start, InitialOverlayBypass
 * joins relay names resolved over DoH with the fetched DERP map, or with built-in lists when that
 * fetch fails. StartTailscaleBypass seeds a shared source with the result and registers a worker
 * that repeats both lookups on freshly detected tenants. Callers hold a function over the same
 * source, so they see a refreshed list at their next call.
 */
#include "supervisor/guard/overlay_bypass.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"
#include "overlay/relay_map.h"
#include "supervisor/bypass/server_bypass.h"
#include "supervisor/dns/http_get.h"
#include "supervisor/dns/resolvers.h"
#include "supervisor/guard/overlay_host.h"

namespace trelm::supervisor {
namespace {

bool TailscalePresent(const std::vector<overlay::Tenant>& present) {
  return std::any_of(present.begin(), present.end(),
                     [](const overlay::Tenant& tenant) { return tenant.Name == "tailscale"; });
}

}  // namespace

overlay::Resolve NewOverlayRelayResolver(std::shared_ptr<const hostnet::ContextDialer> direct,
                                         const OverlayBypassEndpoints& endpoints) {
  // The returned function shares this one resolver between its calls; only the time budget is made
  // anew per call.
  auto resolver = std::make_shared<const dohResolver>(
      endpoints.doh_url, newDoHClient(std::move(direct), endpoints.ca_file));
  return [resolver](const std::vector<std::string>& hosts) {
    // Rooted in Background because the returned function gets no context: a caller's cancellation
    // does not shorten a lookup, only the budget does.
    auto [budget, release] =
        base::WithTimeout(base::Context::Background(), kOverlayRelayResolveBudget);
    std::mutex mu;
    std::vector<base::IPAddr> found;
    // The names come from the built-in tenant table, so the tasks are few and fixed.
    std::vector<base::Thread> tasks;
    tasks.reserve(hosts.size());
    for (const auto& host : hosts) {
      // Each task owns a copy of its name but shares budget, mu and found by reference, so no task
      // may outlive this call.
      tasks.emplace_back([&, host] {
        auto addrs = resolver->ResolveAll(budget, host);
        if (!addrs) return;
        std::lock_guard lock(mu);
        found.insert(found.end(), addrs->begin(), addrs->end());
      });
    }
    // Destroys the thread objects before anything they refer to goes away. The tasks must have
    // ended here, since found is read below without mu and release gives up their budget.
    tasks.clear();
    release();
    return found;
  };
}

base::Result<std::vector<std::string>> TailscaleDERPBypassCIDRs(
    const base::Context& ctx, std::shared_ptr<const hostnet::ContextDialer> direct,
    const OverlayBypassEndpoints& endpoints) {
  auto [limited, release] = base::WithTimeout(ctx, kRelayMapTimeout);
  const HTTPGetter client(std::move(direct), {.timeout = kRelayMapTimeout,
                                              .max_body = overlay::kRelayMapMaxBytes,
                                              .http2 = true,
                                              .ca_file = endpoints.ca_file});
  auto reply = client.Get(limited, endpoints.relay_map_url);
  // The reply is complete once Get returns, so the deadline can be given up before the error and
  // status checks, whichever of them returns.
  release();
  if (!reply) return base::Fail(base::Errorf("could not fetch the DERP map: {}", reply.error()));
  if (reply->status != 200) {
    return base::Fail(base::Errorf("the DERP map returned {}", reply->status));
  }
  auto nodes = overlay::RelayMapCIDRs(reply->body);
  if (!nodes) return base::Fail(std::move(nodes.error()));
  return detail::mergeBypassCIDRs({*nodes, overlay::ControlplaneFallbackCIDRs()});
}

std::vector<std::string> TailscaleBootstrapBypassCIDRs(
    const base::Context& ctx, std::shared_ptr<const hostnet::ContextDialer> direct,
    const OverlayBypassEndpoints& endpoints) {
  auto fetched = TailscaleDERPBypassCIDRs(ctx, std::move(direct), endpoints);
  if (!fetched) {
    base::Log("tailscale bootstrap bypass: {}; the built-in bootstrap bypass is used for now, "
              "and the background retry keeps going",
              fetched.error().message());
    return detail::mergeBypassCIDRs(
        {overlay::BootstrapFallbackCIDRs(), overlay::ControlplaneFallbackCIDRs()});
  }
  base::Log("tailscale bootstrap bypass: {} DERP/control IPv4 bypass entries are ready",
            fetched->size());
  return std::move(*fetched);
}

std::vector<std::string> InitialOverlayBypass(const base::Context& ctx,
                                              std::shared_ptr<const hostnet::ContextDialer> direct,
                                              const std::vector<overlay::Tenant>& present,
                                              const OverlayBypassEndpoints& endpoints) {
  // The dialer is copied here because the Tailscale branch below still needs it and moves it on.
  auto relay = overlay::RelayBypassCIDRs(present, NewOverlayRelayResolver(direct, endpoints));
  if (!TailscalePresent(present)) return detail::mergeBypassCIDRs({relay});
  return detail::mergeBypassCIDRs(
      {TailscaleBootstrapBypassCIDRs(ctx, std::move(direct), endpoints), relay});
}

std::function<std::vector<std::string>()> StartTailscaleBypass(
    const base::Context& ctx, detail::workerRegistry& workers,
    std::shared_ptr<const hostnet::ContextDialer> direct,
    const std::vector<overlay::Tenant>& present, const OverlayBypassEndpoints& endpoints) {
  auto source =
      std::make_shared<TailscaleBypassSource>(InitialOverlayBypass(ctx, direct, present, endpoints));
  auto relay_map = [direct, endpoints](const base::Context& fetch_ctx)
      -> base::Result<std::vector<std::string>> {
    // Checked at each fetch, so Tailscale appearing or leaving after the start is noticed. This
    // error is not a plain failure: OverlayAwareBypassFetch reads it as an empty relay map and
    // still resolves the other overlays' relays.
    if (!TailscalePresent(DetectOverlayTenants())) {
      return base::Fail(base::Error(ErrNoTailscaleForBypass));
    }
    return TailscaleDERPBypassCIDRs(fetch_ctx, direct, endpoints);
  };
  auto resolve = NewOverlayRelayResolver(direct, endpoints);
  auto overlay_relay = [resolve] {
    return overlay::RelayBypassCIDRs(DetectOverlayTenants(), resolve);
  };
  // The source's own delay sets the first run, and each run hands back the delay Refetch chose for
  // the next one.
  workers.afterEach(ctx, std::string(kTailscaleBypassWorker), source->NextDelay(),
                    [source, fetch = OverlayAwareBypassFetch(relay_map, overlay_relay)](
                        const base::Context& run_ctx) {
                      return source->Refetch(run_ctx, fetch,
                                             [](std::string_view line) { base::Log("{}", line); });
                    });
  // The worker and this function share ownership of the source, so it lives as long as either is
  // held.
  return [source] { return source->CIDRs(); };
}

}  // namespace trelm::supervisor
