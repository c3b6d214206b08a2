/*
 * Builds two closures: one puts a time limit around a host lookup, the other reads and parses the
 * configuration and resolves its servers through the lookup it was given. Both own what they
 * captured, so they may outlive the call that built them. The second ignores its context argument,
 * so its waiting is bounded by the lookup, not by the caller.
 */
#include "guardian/daemon/configured_bypass.h"

#include "base/log.h"
#include "config/config.h"
#include "hostnet/host_lookup.h"
#include "supervisor/bypass/server_bypass.h"

namespace trelm::guardian {

HostLookup BoundedLookup(HostLookup lookup, std::chrono::nanoseconds limit) {
  return [lookup = std::move(lookup), limit](const std::string& host) -> std::vector<base::IPAddr> {
    // A literal address needs no lookup and so cannot time out.
    if (auto literal = base::ParseAddr(host)) return {literal->Unmap()};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    // The lookup's thread may outlive this call: it holds a copy of the lookup.
    auto addrs = hostnet::LookupHostWith(ctx, host, [lookup](const std::string& name) {
      return base::Result<std::vector<base::IPAddr>>(lookup(name));
    });
    cancel();
    if (addrs) return *addrs;
    if (base::Is(addrs.error(), hostnet::ErrTooManyLookups)) {
      base::Log("guardian_server_lookup_skipped host={} reason=lookups_in_flight", host);
    } else {
      base::Log("guardian_server_lookup_timeout host={} limit={}ms", host,
                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    return {};
  };
}

std::function<std::optional<std::vector<std::string>>(const base::Context&)> ConfiguredServerBypassFrom(
    std::string config_path, HostLookup lookup) {
  return [config_path = std::move(config_path),
          lookup = std::move(lookup)](const base::Context&) -> std::optional<std::vector<std::string>> {
    auto bytes = config::ReadFile(config_path);
    // An unreadable file gives nullopt rather than an empty list, so unknown servers stay distinct
    // from no servers.
    if (!bytes) return std::nullopt;
    auto cfg = config::Parse(*bytes, config_path);
    if (!cfg) return std::nullopt;
    auto servers = supervisor::ConfiguredServerBypass(*cfg, lookup);
    if (!servers) {
      base::Log("guardian_configured_server_bypass_failed err={}", servers.error().message());
      return std::nullopt;
    }
    return *servers;
  };
}

}  // namespace trelm::guardian
