/*
 * Turns transport links into running tunnels and puts them in the slots from which the run reads
 * and stops them. A link goes to the shared builder, which picks the proxy core for its kind,
 * prepares that core's binary and applies the probe policy to the result. The main transport comes
 * up in two steps: startRunMainTransport starts it and records its slot, then
 * prepareRunMainTransport waits for its health. The UDP transport is attached to the dialer
 * without such a wait.
 */
#include "supervisor/transport/transport_start.h"

#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "hostnet/bound_dialer.h"
#include "linkkind/kind.h"
#include "singboxout/tunnels.h"
#include "socks5/dialer.h"
#include "supervisor/dataplane/engine_dial.h"
#include "supervisor/transport/names.h"
#include "supervisor/lifecycle/start_failure.h"
#include "supervisor/transport/private_addr.h"
#include "tunnel/brook.h"
#include "tunnel/link.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultHealthTimeout = 20s;

// A null result sends the kind down the Brook path in build(), so a new sing-box kind needs its
// line here.
singboxout::Constructor singboxConstructor(std::string_view kind) {
  if (kind == linkkind::kReality) return singboxout::NewReality;
  if (kind == linkkind::kHysteria2) return singboxout::NewHysteria2;
  if (kind == linkkind::kTrojan) return singboxout::NewTrojan;
  if (kind == linkkind::kShadowsocks) return singboxout::NewShadowsocks;
  if (kind == linkkind::kVmess) return singboxout::NewVmess;
  return nullptr;
}

class tunnelBuilder {
 public:
  tunnelBuilder(const config::Config& config, const Options& options, runTunnelBuilderDeps deps)
      : config_(config),
        options_(options),
        deps_(std::move(deps)),
        settings_(loadProbeSettings(deps_.settings_path)) {}

  // The lock is held through the whole build, provisioning included, so a slow build delays every
  // other one. The policy also reaches tunnels that options_.BuildTunnel made; errors pass through
  // as they came.
  base::Result<std::shared_ptr<tunnel::Tunnel>> operator()(const std::string& link,
                                                           const std::string& recovery_id,
                                                           bool want_http) {
    std::lock_guard lock(mu_);
    auto built = build(link, recovery_id, want_http);
    if (built && *built) applyProbePolicy(**built, settings_, deps_.egress);
    return built;
  }

 private:
  base::Result<std::shared_ptr<tunnel::Tunnel>> build(const std::string& link,
                                                      const std::string& recovery_id,
                                                      bool want_http) {
    if (options_.BuildTunnel) return options_.BuildTunnel(link, recovery_id, want_http);
    auto http_addr = privateAuxiliaryAddr(config_.http_proxy, want_http);
    if (!http_addr) {
      return base::Fail(
          base::Errorf("allocating the transport's private HTTP listener: {}", http_addr.error()));
    }
    if (auto valid = checkTransportLink(link); !valid) return base::Fail(valid.error());
    const std::string kind = linkkind::Kind(link);
    if (const auto construct = singboxConstructor(kind)) {
      auto singbox = singboxBinary(kind);
      if (!singbox) return base::Fail(singbox.error());
      // The id keeps apart the files of tunnels that live at the same time, such as active-main
      // and active-udp of one kind. Reusing an id would let the stop of one tunnel remove the file
      // of another.
      const std::string conf_path = deps_.config_path(config_.data_dir, kind, recovery_id);
      auto tunnel = construct(*singbox, link, options_.Probe, conf_path, *http_addr);
      if (tunnel && *tunnel) (*tunnel)->CleanupFileOnStop(conf_path);
      return tunnel;
    }
    auto brook = brookBinary(kind);
    if (!brook) return base::Fail(brook.error());
    return tunnel::NewBrook(*brook, link, options_.Probe, *http_addr);
  }

  base::Result<std::string> singboxBinary(const std::string& kind) const {
    auto path = provision::EnsureSingbox(
        {.data_dir = config_.data_dir,
         .override_path = config_.singbox_bin,
         .carried = embedded::Singbox(),
         .carried_version = std::string(base::TrimSpace(embedded::SingboxVersion())),
         .download_url = config_.singbox_url,
         .sha256 = config_.singbox_sha256},
        deps_.provision);
    if (!path) return base::Fail(provisionFailure(kind, "sing-box", path.error()));
    return path;
  }

  // A core this build lacks is named with the ways to add it; any other failure as it came.
  static base::Error provisionFailure(const std::string& kind, std::string_view core,
                                      const base::Error& err) {
    // Both outcomes carry the ErrProvision tag, so callers can recognise a provisioning failure
    // either way; here the readable sentence becomes the message and the original error its cause.
    if (base::Is(err, provision::ErrCoreNotCarried)) {
      base::Error missing(provision::MissingCoreSentence(kind, core));
      return taggedStartFailure(std::move(missing.WithCause(err)), ErrProvision);
    }
    return taggedStartFailure(base::Errorf("preparing {}: {}", core, err), ErrProvision);
  }

  base::Result<std::string> brookBinary(const std::string& kind) const {
    auto path = provision::EnsureBrook(
        {.data_dir = config_.data_dir,
         .override_path = options_.BrookBin.empty() ? config_.brook : options_.BrookBin,
         .carried = embedded::Brook(),
         .carried_version = std::string(base::TrimSpace(embedded::BrookVersion())),
         .download_url = config_.brook_url,
         .sha256 = config_.brook_sha256},
        deps_.provision);
    if (!path) return base::Fail(provisionFailure(kind, "brook", path.error()));
    return path;
  }

  const config::Config config_;
  const Options options_;
  const runTunnelBuilderDeps deps_;
  // Read from deps_.settings_path in the constructor, so it must stay declared after deps_. Edits
  // to that file during the run are not seen.
  const probeSettings settings_;
  std::mutex mu_;  // one build at a time in the whole run
};

// Names a link in the log by kind and host, so that credentials in the link are not written out. A
// link whose host cannot be read gives the kind and a bare @.
std::string labelOf(std::string_view link) {
  auto host = tunnel::ServerHost(link);
  return linkkind::Kind(link) + "@" + (host ? *host : std::string());
}

}  // namespace

// Loads the pointer once: a swap between the null check and the call cannot change the tunnel, and
// the copy keeps it alive until the call returns. An empty slot counts as unhealthy. The accessors
// below work the same way.
bool liveTunnel::Healthy() const {
  const auto tunnel = get();
  return tunnel && tunnel->Healthy();
}

std::string liveTunnel::SocksAddr() const {
  const auto tunnel = get();
  return tunnel ? tunnel->SocksAddr() : std::string();
}

std::optional<socks5::Credentials> liveTunnel::SocksAuth() const {
  const auto tunnel = get();
  return tunnel ? tunnel->SocksAuth() : std::nullopt;
}

tunnel::Stats liveTunnel::Stats() const {
  const auto tunnel = get();
  return tunnel ? tunnel->Stats() : tunnel::Stats{};
}

TunnelBuildFn newRunTunnelBuilder(const config::Config& config, const Options& options,
                                  runTunnelBuilderDeps deps) {
  // Shared ownership is needed because std::function must be copyable and the mutex makes the
  // builder not so. It also means that all copies take the same lock.
  auto builder = std::make_shared<tunnelBuilder>(config, options, std::move(deps));
  return [builder](const std::string& link, const std::string& recovery_id, bool want_http) {
    return (*builder)(link, recovery_id, want_http);
  };
}

void runTransportLifetime::stop() const {
  // Once a set exists it stops both slots itself, so falling through would stop the tunnels a
  // second time.
  if (stop_set) {
    stop_set();
    return;
  }
  for (const auto& slot : {udp, main}) {
    if (!slot) continue;
    if (const auto tunnel = slot->get()) tunnel->Stop();
  }
}

base::Result<runMainTransport> startRunMainTransport(const config::Config& config,
                                                     const TunnelBuildFn& builder,
                                                     runTransportLifetime& lifetime) {
  auto built = builder(config.server, "active-main", true);
  if (!built) return base::Fail(base::Errorf("building the tunnel: {}", built.error()));
  auto live = std::make_shared<liveTunnel>(*built);
  (*built)->Start();
  lifetime.main = live;
  // The tunnel field keeps pointing at this first tunnel while live follows later swaps.
  // health_timeout stays zero until prepareRunMainTransport sets it.
  return runMainTransport{.tunnel = *built, .live = live, .builder = builder};
}

diagnosisDialFactory runDiagnosisDialFactory(
    std::shared_ptr<const hostnet::ContextDialer> direct) {
  return [direct]() -> diagnosisDial {
    auto unbound_dialer = std::make_shared<hostnet::BoundInterfaceDialer>(0);
    diagnosisDial unbound = [unbound_dialer](const base::Context& ctx, std::string_view network,
                                             std::string_view address) {
      return unbound_dialer->DialContext(ctx, network, address);
    };
    if (!direct) return unbound;
    diagnosisDial bound = [direct](const base::Context& ctx, std::string_view network,
                                   std::string_view address) {
      return direct->DialContext(ctx, network, address);
    };
    return diagnosisDialWithUnboundRetry(std::move(bound), std::move(unbound));
  };
}

base::Status prepareRunMainTransport(const base::Context& ctx, const config::Config& config,
                                     const diagnosisDialFactory& diagnosis,
                                     runMainTransport& main, const Options& options) {
  base::Log("trelm tunnel started: socks5={} probe={}", main.tunnel->SocksAddr(), options.Probe);
  // Zero or a negative value selects the default: 0 gives 20 s, while 5 s stays 5 s.
  const base::Duration timeout =
      options.HealthTimeout > base::Duration(0) ? options.HealthTimeout : kDefaultHealthTimeout;
  base::Log("waiting up to {} for the tunnel to become healthy…", timeout);
  // A failure leaves the tunnel running; it stays in the lifetime's main slot, and stopping it is
  // up to runTransportLifetime::stop().
  auto healthy = awaitTunnelHealthOrDiagnose(ctx, *main.tunnel, timeout, config.server, diagnosis);
  if (!healthy) return healthy;
  base::Log("trelm tunnel healthy: latency={}ms", main.tunnel->Stats().LatencyMS);
  // The fixed HTTP proxy relays to the child's private HTTP listener.
  if (!config.http_proxy.empty() && main.tunnel->HTTPAddr().empty()) {
    return base::Fail(base::Error("the main transport has no private HTTP listener"));
  }
  main.health_timeout = timeout;
  return base::Ok();
}

// Address and credentials come from one tunnel, so they match. The transport belongs to that
// tunnel and does not follow the slot, so a swap needs a new one.
base::Result<std::shared_ptr<const dialer::Transport>> socksTransport(
    const std::shared_ptr<tunnel::Tunnel>& tunnel) {
  auto socks = socks5::NewDialer(tunnel->SocksAddr(), std::nullopt, tunnel->SocksAuth());
  if (!socks) return base::Fail(socks.error());
  return ObservedTransport(tunnel, std::move(*socks));
}

base::Result<std::function<bool()>> attachRunUDPTransport(const config::Config& config,
                                                          dialer::Dialer& dialer,
                                                          const TunnelBuildFn& builder,
                                                          runTransportLifetime& lifetime,
                                                          bool udp_enabled, bool legacy_probing) {
  // The empty function means no UDP transport; calling it would throw, so callers must test it
  // first.
  if (!udp_enabled) return std::function<bool()>();
  auto built = builder(config.udp.transport, "active-udp", false);
  if (!built) return base::Fail(base::Errorf("building the UDP transport: {}", built.error()));
  auto live = std::make_shared<liveTunnel>(*built);
  // Recorded before the start and the attach, so that when attaching fails the lifetime can still
  // stop the started tunnel.
  lifetime.udp = live;
  // Legacy probing ignores the interval, so installing it there changes nothing.
  if (!legacy_probing) (*built)->SetProbeEvery([] { return udpProbeEvery(); });
  (*built)->Start();
  auto transport = socksTransport(*built);
  if (!transport) {
    return base::Fail(base::Errorf("attaching the UDP transport: {}",
                                   base::Errorf("building the UDP socks proxy: {}",
                                                transport.error())));
  }
  // No health wait comes first: until the tunnel is healthy, UDP falls back to the main transport.
  dialer.SetUDPTransport(*transport);
  base::Log(
      "dedicated UDP transport attached: {} (UDP/QUIC uses it, TCP stays on the main "
      "transport; if it is unhealthy UDP falls back to the main transport, and is blocked only "
      "when the main transport is unhealthy too)",
      labelOf(config.udp.transport));
  // Asks the slot, not the tunnel built here, so the answer stays right after a swap.
  return std::function<bool()>([live] { return live->Healthy(); });
}

// Any other mode, an empty one included, gets the note for blocked UDP.
std::string_view udpNote(std::string_view mode) {
  if (mode == "proxy") return "non-DNS UDP relayed through trelm tunnel";
  if (mode == "direct-realtime") return "non-DNS UDP direct; may expose real network path";
  return "non-DNS UDP blocked; WebRTC/Google Meet may stutter";
}

}  // namespace trelm::supervisor::detail
