// How the Core's run creates its proxy-core tunnels: one builder shared by the whole run (one
// build at a time: start, swaps, recovery, failover, blob relay), the main transport with its
// health wait, the optional dedicated UDP transport, and the final stop of them all.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/atomic_shared_ptr.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "hostnet/dialer.h"
#include "provision/provision.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/transport/health.h"
#include "supervisor/transport/probe.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor::detail {

// The current tunnel of one transport slot; a swap is seen at once by every reader.
class liveTunnel {
 public:
  explicit liveTunnel(std::shared_ptr<tunnel::Tunnel> tunnel) : current_(std::move(tunnel)) {}
  std::shared_ptr<tunnel::Tunnel> get() const { return current_.Load(); }
  void set(std::shared_ptr<tunnel::Tunnel> tunnel) { current_.Store(std::move(tunnel)); }
  bool Healthy() const;
  std::string SocksAddr() const;
  std::optional<socks5::Credentials> SocksAuth() const;
  tunnel::Stats Stats() const;

 private:
  base::AtomicSharedPtr<tunnel::Tunnel> current_;
};

// The per-transport proxy-core configuration file: (data directory, kind, recovery ID).
using transportConfigPathFn =
    std::function<std::string(std::string_view, std::string_view, std::string_view)>;

// What the builder needs beyond the configuration and options.
struct runTunnelBuilderDeps {
  transportConfigPathFn config_path;
  // The local settings file the probe policy is read from, once.
  std::string settings_path;
  // The physical egress interface for the automatic metered decision.
  egressInterfaceFn egress;
  provision::Environment provision;
};

// The run's one tunnel builder. Each call takes the builder lock, builds, and applies the
// probe policy to what it built.
TunnelBuildFn newRunTunnelBuilder(const config::Config& config, const Options& options,
                                  runTunnelBuilderDeps deps);

// The tunnels of one run: the main slot, the UDP slot (or none) and, once the run's transport
// coordination made it, the transport set's stop.
struct runTransportLifetime {
  std::shared_ptr<liveTunnel> main;
  std::shared_ptr<liveTunnel> udp;
  // Stops the set through its generation (marks it stopped, then "udp", then "main").
  std::function<void()> stop_set;

  // Without a set, stops the UDP tunnel and then the main one.
  void stop() const;
};

class auxiliaryProxy;

struct runMainTransport {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::shared_ptr<liveTunnel> live;
  // The fixed HTTP proxy, when `http_proxy` is configured; the main swapper moves it.
  std::shared_ptr<auxiliaryProxy> auxiliary;
  base::Duration health_timeout{0};
  TunnelBuildFn builder;
};

// Builds the configuration's server link as "active-main" and starts it.
base::Result<runMainTransport> startRunMainTransport(const config::Config& config,
                                                     const TunnelBuildFn& builder,
                                                     runTransportLifetime& lifetime);

// The dial the start diagnosis uses: bound to the physical interface, retried and confirmed
// along the routing table with a plain dialer.
diagnosisDialFactory runDiagnosisDialFactory(std::shared_ptr<const hostnet::ContextDialer> direct);

// Waits for the main tunnel's health (with the start diagnosis).
base::Status prepareRunMainTransport(const base::Context& ctx, const config::Config& config,
                                     const diagnosisDialFactory& diagnosis,
                                     runMainTransport& main, const Options& options);

// Builds the UDP transport link as "active-udp", attaches it as the dialer's UDP companion
// and returns its health; none when UDP is not enabled.
base::Result<std::function<bool()>> attachRunUDPTransport(const config::Config& config,
                                                          dialer::Dialer& dialer,
                                                          const TunnelBuildFn& builder,
                                                          runTransportLifetime& lifetime,
                                                          bool udp_enabled, bool legacy_probing);

// The dialer's transport through a tunnel: a SOCKS5 client of its port (10 s to connect),
// observed as liveness evidence, healthy while the tunnel is.
base::Result<std::shared_ptr<const dialer::Transport>> socksTransport(
    const std::shared_ptr<tunnel::Tunnel>& tunnel);

// The one-line description of a UDP mode.
std::string_view udpNote(std::string_view mode);

}  // namespace trelm::supervisor::detail
