/*
 * Builds the request that hands protection over to the Guardian: the default gateway plus the
 * server addresses that must bypass the tunnel. The gateway is found first, and then a Core that
 * answers supplies the addresses; only when it does not are they worked out from the
 * configuration's links. Both ways end in ValidateMigrationRequest, and each outside lookup goes
 * through migrationRequestSteps.
 */
#include "cli/guardian/migration_request.h"

#include "cli/shared/output.h"
#include "coreapi/client.h"
#include "guardian/barrier/barrier.h"
#include "supervisor/bypass/server_bypass.h"
#include "tunnel/link.h"

namespace trelm::cli {
namespace {

// An address literal as it is (IPv4 written inside IPv6 as plain IPv4), a name through the
// resolver.
base::Result<std::vector<base::IPAddr>> addressesOf(const std::string& host,
                                                    const migrationRequestSteps& steps) {
  if (auto literal = base::ParseAddr(host)) return std::vector<base::IPAddr>{literal->Unmap()};
  return steps.resolve(host);
}

base::Result<std::vector<std::string>> bypassFromConfig(const std::string& config_path,
                                                        const migrationRequestSteps& steps) {
  auto config = steps.loadConfig(config_path);
  if (!config) {
    return base::Fail(base::Error("cannot read existing client configuration for migration"));
  }
  std::vector<std::string> links = config->transports;
  // The single server entry counts only when the transports list is empty.
  if (links.empty() && !config->server.empty()) links.push_back(config->server);
  // An unset mode means proxy, the only mode in which the separate UDP transport adds its server
  // to the bypass.
  const std::string udp_mode = config->udp.mode.empty() ? "proxy" : config->udp.mode;
  if (udp_mode == "proxy" && !config->udp.transport.empty()) links.push_back(config->udp.transport);
  std::vector<std::string> bypass;
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto host = tunnel::ServerHost(links[i]);
    if (!host || host->empty()) {
      // Links are numbered from 1 in the order collected, with the UDP transport last: after two
      // transports it is number 3. One unusable link fails the whole request, so no server is
      // silently left without its route.
      return base::Fail(base::Errorf("configured migration transport {} has no valid server host", i + 1));
    }
    auto addresses = addressesOf(*host, steps);
    if (!addresses || addresses->empty()) {
      return base::Fail(base::Errorf("configured migration transport {} server cannot be resolved", i + 1));
    }
    for (auto& cidr : supervisor::detail::addrsToCIDRs(*addresses)) bypass.push_back(std::move(cidr));
  }
  return bypass;
}

}  // namespace

// The socket path is captured by value, so the steps stay usable after the caller's string is
// gone.
migrationRequestSteps defaultMigrationRequestSteps(const std::string& core_socket) {
  return {
      .gateway = [](const base::Context& ctx) { return guardian::DiscoverDefaultGateway(ctx); },
      .runtime = [core_socket](const base::Context& ctx) {
        return coreapi::FetchRuntimeStateContext(ctx, core_socket);
      },
      .loadConfig = [](const std::string& path) { return loadConfig(path); },
      // The Core's own resolution of its servers: an empty answer is a failed lookup.
      .resolve = [](const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
        return supervisor::detail::hostToAddrs(host);
      },
  };
}

base::Result<guardianapi::MigrationRequest> legacyMigrationRequest(
    const base::Context& ctx, const std::string& config_path, const migrationRequestSteps& steps) {
  auto gateway = steps.gateway(ctx);
  if (!gateway) return base::Fail(base::Errorf("discover migration gateway: {}", gateway.error()));
  guardianapi::MigrationRequest request{.Gateway = *gateway};
  // Any error from the runtime query leads to the configuration. A Core that does answer but is
  // incomplete ends in an error instead, without trying the links.
  if (auto runtime = steps.runtime(ctx)) {
    if (runtime->PID <= 0 || runtime->TunName.empty() || !runtime->TunnelHealthy ||
        !runtime->DNSListening || !runtime->RoutesInstalled) {
      return base::Fail(base::Error("running Core returned incomplete migration metadata"));
    }
    // UDP readiness matters only when the Core says that it needs UDP.
    if (runtime->UDPRequired && !runtime->UDPReady) {
      return base::Fail(base::Error("running Core UDP handoff is not ready"));
    }
    request.ServerBypass = runtime->ServerBypass;
  } else {
    auto bypass = bypassFromConfig(config_path, steps);
    if (!bypass) return base::Fail(bypass.error());
    request.ServerBypass = std::move(*bypass);
  }
  return guardianapi::ValidateMigrationRequest(request);
}

}  // namespace trelm::cli
