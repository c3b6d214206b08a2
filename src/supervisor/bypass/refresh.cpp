/*
 * Recomputes the bypass set from the configuration file and fresh lookups, then publishes it
 * through one shared store. wireBypass seeds that store and gives it to both the refresher and
 * runtimeServerBypass, so a successful refresh shows in later calls of either. Within a refresh,
 * the steps that can return an error come before the store is changed. The old set serves twice:
 * as fallback addresses for the lookups and as the measure of change.
 */
#include "supervisor/bypass/refresh.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "config/config.h"
#include "supervisor/bypass/router_endpoints.h"
#include "supervisor/bypass/server_bypass.h"
#include "supervisor/dns/resolvers.h"
#include "supervisor/dns/run_dns.h"

namespace trelm::supervisor::detail {
namespace {

std::vector<base::IPAddr> unmapped(std::vector<base::IPAddr> addrs) {
  for (base::IPAddr& addr : addrs) addr = addr.Unmap();
  return addrs;
}

std::optional<base::IPPrefix> fakePrefix(const std::string& start, const std::string& reread) {
  // A start value that is not empty wins even when it does not parse: "not a prefix" yields no
  // filter, and the re-read range is not tried.
  auto prefix = base::ParsePrefix(nonEmpty(start, reread));
  if (!prefix) return std::nullopt;
  return *prefix;
}

std::vector<std::string> currentExtra(const extraCIDRsFn& extra) {
  // Calling an empty std::function throws, so an unset source is taken as no prefixes.
  return extra ? extra() : std::vector<std::string>{};
}

base::Result<config::Config> rereadConfig(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Errorf("re-reading the config: {}", bytes.error()));
  auto parsed = config::Parse(*bytes, path);
  if (!parsed) return base::Fail(base::Errorf("re-reading the config: {}", parsed.error()));
  return parsed;
}

class refresher {
 public:
  explicit refresher(bypassRefreshDeps deps) : deps_(std::move(deps)) {
    if (deps_.timeout <= std::chrono::nanoseconds(0)) deps_.timeout = kBypassRefreshTimeout;
  }

  base::Result<bool> operator()(const base::Context& ctx,
                                const std::vector<std::string>& requiredLinks) const {
    if (deps_.configPath.empty()) {
      return base::Fail(
          base::Error("the config path is unknown, so the bypass cannot be refreshed"));
    }
    auto cfg = rereadConfig(deps_.configPath);
    if (!cfg) return base::Fail(cfg.error());
    // One deadline is shared by the lookups of the whole round, 5 s by default, rather than
    // started anew for each host.
    auto [limited, cancel] = base::WithTimeout(ctx, deps_.timeout);
    const auto fake = fakePrefix(deps_.fakeipCIDR, cfg->dns.fakeip_cidr);
    // A copy, so no store lock is held while the lookups run.
    const serverAddrMap retained = deps_.store->serverEntries();
    const hostResolver lookup = [&](const std::string& host) {
      auto answer = deps_.resolve(limited, host);
      // A failed lookup counts as an empty answer here; resolveServerBypassRetaining then decides
      // between the retained addresses and an error.
      if (!answer) return std::vector<base::IPAddr>{};
      // Stored addresses are unmapped, so a mapped answer never becomes a "/128" route.
      return unmapped(dropFakeIPs(host, *answer, fake));
    };
    auto resolved = resolveServerBypassRetaining(*cfg, requiredLinks, lookup, &retained);
    // Cancelled ahead of the error check, so both outcomes release the deadline; the steps below
    // do not use it.
    cancel();
    if (!resolved) return base::Fail(resolved.error());
    auto overrides = cfg->HostOverrides();
    if (!overrides) {
      return base::Fail(base::Errorf("applying the hosts overrides: {}", overrides.error()));
    }
    MergedHosts hosts = mergeHostOverrides(resolved->serverStatic, *overrides);
    for (const std::string& host : hosts.ignored) {
      base::Log("hosts_override_ignored host={} reason=transport_server", host);
    }
    auto next = mergeBypassCIDRs({addrsToCIDRs(resolved->addrs), currentExtra(deps_.extraCIDRs)});
    auto [previous, previousEndpoints] = deps_.store->routerPlan();
    std::vector<ServerEndpoint> endpoints;
    if (deps_.routerMode) endpoints = RouterServerEndpoints(*cfg, resolved->serverStatic);
    // Has to precede set, which takes next and the endpoints by move.
    const bool changed = !equalStringSets(previous, next) || previousEndpoints != endpoints;
    deps_.store->set(std::move(next), std::move(resolved->serverStatic), std::move(endpoints));
    // Runs on each successful refresh, also when changed is false, since an edited hosts entry can
    // alter the static answers without altering the bypass.
    if (deps_.setStaticA) deps_.setStaticA(hosts.merged);
    return changed;
  }

 private:
  bypassRefreshDeps deps_;
};

}  // namespace

bypassRefresh newBypassRefresh(bypassRefreshDeps deps) {
  return refresher(std::move(deps));
}

base::Result<std::vector<base::IPAddr>> resolveAll(const base::Context& ctx,
                                                   const dialer::Resolver& resolver,
                                                   const std::string& host) {
  if (auto literal = base::ParseAddr(host)) return std::vector<base::IPAddr>{literal->Unmap()};
  if (const auto* all = dynamic_cast<const UpstreamResolver*>(&resolver)) {
    auto answer = all->ResolveAll(ctx, host);
    // An error from ResolveAll is final; an empty answer is what falls through to Resolve.
    if (!answer) return base::Fail(answer.error());
    if (!answer->empty()) return answer;
  }
  auto one = resolver.Resolve(ctx, host);
  if (!one) return base::Fail(one.error());
  return std::vector<base::IPAddr>{one->Unmap()};
}

std::vector<base::IPAddr> dropFakeIPs(const std::string& host,
                                      const std::vector<base::IPAddr>& addrs,
                                      const std::optional<base::IPPrefix>& fake) {
  if (!fake) return addrs;
  std::vector<base::IPAddr> kept;
  for (const base::IPAddr& addr : addrs) {
    if (!fake->Contains(addr.Unmap())) {
      kept.push_back(addr);
      continue;
    }
    base::Log("bypass refresh discarded a fake-IP answer host={} addr={} (the resolver was "
              "pointing at trelm itself)",
              host, addr.Unmap().String());
  }
  return kept;
}

std::vector<std::string> runtimeIPv4Bypass(std::vector<base::IPAddr> addrs) {
  std::vector<base::IPAddr> v4;
  for (const base::IPAddr& addr : unmapped(std::move(addrs))) {
    if (addr.Is4()) v4.push_back(addr);
  }
  std::sort(v4.begin(), v4.end());
  v4.erase(std::unique(v4.begin(), v4.end()), v4.end());
  std::vector<std::string> out;
  for (const base::IPAddr& addr : v4) out.push_back(addr.String() + "/32");
  return out;
}

bypassWiring wireBypass(bypassWiringParams params) {
  // Read before extraCIDRs is moved into the refresher below.
  auto initial = mergeBypassCIDRs({addrsToCIDRs(flattenServerAddrs(params.serverStatics)),
                                   currentExtra(params.extraCIDRs)});
  // The endpoints start empty, so in router mode the first refresh that finds some reports a
  // change even if the prefixes match.
  auto store = std::make_shared<bypassStore>(std::move(initial), params.serverStatics,
                                             std::vector<ServerEndpoint>{});
  contextResolve resolve = [resolver = params.resolver](const base::Context& ctx,
                                                          const std::string& host)
      -> base::Result<std::vector<base::IPAddr>> {
    // A missing resolver surfaces as a failed lookup for each host, not as a failure of the
    // wiring.
    if (!resolver) return base::Fail(base::Errorf("no resolver to look up {}", host));
    return resolveAll(ctx, *resolver, host);
  };
  bypassWiring out;
  out.store = store;
  out.refresh = newBypassRefresh({.configPath = std::move(params.configPath),
                                  .routerMode = params.routerMode,
                                  .resolve = std::move(resolve),
                                  .store = store,
                                  .setStaticA = std::move(params.setStaticA),
                                  .extraCIDRs = std::move(params.extraCIDRs),
                                  .fakeipCIDR = std::move(params.fakeipCIDR)});
  // Holds the store and reads it at each call, so the prefixes follow later refreshes.
  out.runtimeServerBypass = [store] { return runtimeIPv4Bypass(store->serverAddrs()); };
  return out;
}

}  // namespace trelm::supervisor::detail
