/*
 * Reduces the configuration file to a host, two digests of one server link and a pending address
 * move, behind a callable that owns its copy of the path.
 */
#include "guardian/manager/configured_transport.h"

#include "base/strings.h"
#include "config/config.h"
#include "config/digest.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

std::optional<ConfiguredTransport> ReadConfiguredTransport(const std::string& config_path) {
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto cfg = config::Parse(*bytes, config_path);
  if (!cfg || base::TrimSpace(cfg->server).empty() || cfg->transports.size() > 1) return std::nullopt;
  // A link that yields no host leaves Host empty instead of giving none.
  ConfiguredTransport transport{
      .Host = std::string(base::TrimSpace(setup::LinkHost(cfg->server).value_or(""))),
      .Digest = config::TransportDigest(cfg->server, cfg->udp.transport),
      .PrimaryDigest = config::TransportDigest(cfg->server, ""),
      .PendingMove = std::nullopt};
  auto move = LoadServerAddressMove(config_path);
  // A stored move that does not match both cfg->current and the digest just computed is left out,
  // yet the transport is still returned.
  if (move && move->Matches(cfg->current, transport.Digest)) transport.PendingMove = std::move(move);
  return transport;
}

}  // namespace

std::function<std::optional<ConfiguredTransport>()> ConfiguredTransportFrom(std::string config_path) {
  return [config_path = std::move(config_path)] { return ReadConfiguredTransport(config_path); };
}

}  // namespace trelm::guardian
