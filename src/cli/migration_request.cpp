/*
 * Builds the request that hands a running older setup over to the Guardian: the default gateway
 * and the server addresses to bypass. The addresses come from the running Core when it reports its
 * state, and otherwise from the configuration, whose links are resolved into prefixes for single
 * hosts. Gateway, state, configuration and name lookups are reached through a set of replaceable
 * steps, and the finished request is validated before it is returned.
 */
#include "cli/migration_request.h"

#include <netdb.h>
#include <sys/socket.h>

#include "cli/output.h"
#include "coreapi/client.h"
#include "guardian/barrier/barrier.h"
#include "tunnel/link.h"

namespace trelm::cli {
namespace {

base::Result<std::vector<base::IPAddr>> systemResolve(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike. Naming one socket type keeps getaddrinfo from listing the same
  // address once for each type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<base::IPAddr> out;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      // The address is stored in network byte order, so its 4 bytes, or 16 for IPv6, are taken as
      // they stand.
      out.push_back(base::IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&v4->sin_addr), 4}).value());
    } else if (at->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      out.push_back(base::IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&v6->sin6_addr), 16}).value());
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// An address literal as it is (IPv4 written inside IPv6 as plain IPv4), a name through the
// resolver.
base::Result<std::vector<base::IPAddr>> addressesOf(const std::string& host,
                                                    const migrationRequestSteps& steps) {
  if (auto literal = base::ParseAddr(host)) return std::vector<base::IPAddr>{literal->Unmap()};
  return steps.resolve(host);
}

std::string hostPrefix(const base::IPAddr& addr) {
  const base::IPAddr plain = addr.Unmap();
  return plain.String() + (plain.Is4() ? "/32" : "/128");
}

base::Result<std::vector<std::string>> bypassFromConfig(const std::string& config_path,
                                                        const migrationRequestSteps& steps) {
  auto config = steps.loadConfig(config_path);
  if (!config) {
    return base::Fail(base::Error("cannot read existing client configuration for migration"));
  }
  std::vector<std::string> links = config->transports;
  // The single server counts only when the list of transports is empty.
  if (links.empty() && !config->server.empty()) links.push_back(config->server);
  // An empty mode means "proxy", the one mode in which a separate UDP address is added. Two
  // transports and a UDP address give three links in that mode, and two when the mode is "block".
  const std::string udp_mode = config->udp.mode.empty() ? "proxy" : config->udp.mode;
  if (udp_mode == "proxy" && !config->udp.transport.empty()) links.push_back(config->udp.transport);
  std::vector<std::string> bypass;
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto host = tunnel::ServerHost(links[i]);
    if (!host || host->empty()) {
      // Names the transport by its position, counted from 1, which keeps the link and any
      // credentials in it out of the message.
      return base::Fail(base::Errorf("configured migration transport {} has no valid server host", i + 1));
    }
    auto addresses = addressesOf(*host, steps);
    // One server that cannot be resolved fails the whole request, since a shorter list would
    // silently leave that server out.
    if (!addresses || addresses->empty()) {
      return base::Fail(base::Errorf("configured migration transport {} server cannot be resolved", i + 1));
    }
    for (const auto& addr : *addresses) bypass.push_back(hostPrefix(addr));
  }
  return bypass;
}

}  // namespace

migrationRequestSteps defaultMigrationRequestSteps(const std::string& core_socket) {
  return {
      .gateway = [](const base::Context& ctx) { return guardian::DiscoverDefaultGateway(ctx); },
      .runtime = [core_socket](const base::Context& ctx) {
        return coreapi::FetchRuntimeStateContext(ctx, core_socket);
      },
      .loadConfig = [](const std::string& path) { return loadConfig(path); },
      .resolve = systemResolve,
  };
}

base::Result<guardianapi::MigrationRequest> legacyMigrationRequest(
    const base::Context& ctx, const std::string& config_path, const migrationRequestSteps& steps) {
  auto gateway = steps.gateway(ctx);
  if (!gateway) return base::Fail(base::Errorf("discover migration gateway: {}", gateway.error()));
  guardianapi::MigrationRequest request{.Gateway = *gateway};
  // A Core that reports its state is the only source used. If that state is incomplete the request
  // fails, and the configuration is not tried; it is read only when no state could be fetched.
  if (auto runtime = steps.runtime(ctx)) {
    if (runtime->PID <= 0 || runtime->TunName.empty() || !runtime->TunnelHealthy ||
        !runtime->DNSListening || !runtime->RoutesInstalled) {
      return base::Fail(base::Error("running Core returned incomplete migration metadata"));
    }
    // UDP readiness is looked at only when Core says that it needs UDP.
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
