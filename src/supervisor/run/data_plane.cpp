/*
 * Assembles the packet path in three steps: a dialer with its routing, DNS and counters, then a
 * TUN device with the packet engine on it, then the named SOCKS5 egresses. The dialer and the
 * engine report into the same counters, so status shows one set of totals. Each resource opened
 * for the device is registered with the teardown ledger as soon as it exists, so an error return
 * leaves the earlier steps there for the caller to unwind. The dialer must be prepared first,
 * since the engine's callbacks are made from it.
 */
#include "supervisor/run/data_plane.h"

#include "base/log.h"
#include "base/quote.h"
#include "coreapi/device_socket.h"
#include "dialer/stats_counter.h"
#include "socks5/dialer.h"
#include "supervisor/control/device_share.h"
#include "supervisor/dataplane/engine_dial.h"
#include "supervisor/dns/resolvers.h"
#include "supervisor/lifecycle/start_failure.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor::detail {

base::Result<runDataPlane> prepareRunDataPlane(const config::Config& config,
                                               std::shared_ptr<const hostnet::ContextDialer> direct,
                                               std::shared_ptr<const route::Router> router,
                                               const std::shared_ptr<tunnel::Tunnel>& main_tunnel,
                                               const runDNS& dns,
                                               std::shared_ptr<AppTraffic> app_traffic) {
  auto counters = std::make_shared<stats::Counters>();
  // Made before the dialer because it is the one step here that can fail; nothing has to be undone
  // on that path.
  auto transport = socksTransport(main_tunnel);
  if (!transport) return base::Fail(base::Errorf("building the socks proxy: {}", transport.error()));
  auto dialer = std::make_shared<dialer::Dialer>();
  dialer->Fake = dns.pool;
  dialer->Resolver = newResolver(config.dns.china, direct);
  // Copied here and moved only in the return statement, as the dialer and the returned plane both
  // keep it.
  dialer->Direct = direct;
  dialer->Killswitch = config.killswitch;
  dialer->Stats = std::make_shared<dialer::StatsCounter>(*counters);
  dialer->UDPMode = config.udp.mode;
  dialer->SplitDirect = dns.splitDirect;
  dialer->SetTransport(*transport);
  dialer->SetRouter(std::move(router));
  // Needs app_traffic before the return statement moves it away. The option produced here must
  // reach the engine, which openRunTUN does by passing plane.attribution.
  tun::Option attribution = WireAppAttribution(*dialer, app_traffic);
  return runDataPlane{.dialer = dialer,
                      .direct = std::move(direct),
                      .counters = counters,
                      .engine_counters = std::make_shared<engineCounters>(counters),
                      .app_traffic = std::move(app_traffic),
                      .attribution = std::move(attribution)};
}

base::Result<tunHandle> openRunTUN(const config::Config& config, const DarwinPlatform& platform,
                                   const runDataPlane& plane,
                                   std::shared_ptr<dns::Server> dns_server,
                                   teardownLedger& ledger, const Options& options,
                                   std::shared_ptr<tun::EventLoop> loop) {
  auto opened = platform.OpenTUN(*loop, options.TunName, options.TunAddr, options.MTU);
  if (!opened) {
    // Failures to open or to share the device both carry ErrTUNOpen. An engine failure further
    // down is returned without that tag.
    return base::Fail(
        taggedStartFailure(base::Errorf("opening the TUN: {}", opened.error()), ErrTUNOpen));
  }
  // Registered before anything else can fail. The closure also holds the loop, which close still
  // needs.
  ledger.push("close TUN", [close = opened->close, loop] { close(); });
  // The Guardian keeps a duplicate of the device, so that a Core killed outright leaves its
  // capture routes leading into a device nobody reads instead of out of the machine.
  auto share = deviceShare::Start(std::string(coreapi::kCoreDeviceSocketPath), std::move(*opened->device));
  if (!share) {
    return base::Fail(taggedStartFailure(base::Errorf("sharing the TUN: {}", share.error()), ErrTUNOpen));
  }
  // Turned into a shared pointer so that the closure can be copied, which a captured unique
  // pointer would prevent.
  ledger.push("close device hand-over", [share = std::shared_ptr<deviceShare>(std::move(*share))] { share->Close(); });
  tunHandle handle = opened->handle;
  // The platform's handle knows only the device; the capture settings are added to this copy from
  // the configuration.
  handle.RouterMode = config.mode == "router";
  handle.LANCIDRs = config.router.lan_cidrs;
  // The DNS callback shares ownership of the server, but the counters go in as a raw pointer. That
  // is why the holder below has to keep them.
  auto engine = tun::Engine::New(
      *opened->endpoint, EngineDial(plane.dialer), options.MTU,
      {tun::WithDNS([dns_server](std::span<const std::uint8_t> query) {
         return dns_server->Respond(query);
       }),
       tun::WithStats(plane.engine_counters.get()), tun::WithLoopDial(EngineLoopDial(plane.dialer)),
       tun::WithDialAtAccept(EngineDialsAtAccept(plane.dialer)), plane.attribution});
  if (!engine) return base::Fail(base::Errorf("starting the engine: {}", engine.error()));
  // The engine's loop, endpoint, counters and recorder must outlive it: held in this order,
  // they go after it.
  struct runningEngine {
    std::shared_ptr<tun::EventLoop> loop;
    std::shared_ptr<tun::DeviceEndpoint> endpoint;
    std::shared_ptr<engineCounters> counters;
    std::shared_ptr<AppTraffic> traffic;
    // Must stay the last member: C++ destroys members in reverse order, so the engine goes before
    // the objects it uses.
    std::unique_ptr<tun::Engine> engine;
  };
  auto running = std::make_shared<runningEngine>(runningEngine{.loop = loop,
                                                               .endpoint = opened->endpoint,
                                                               .counters = plane.engine_counters,
                                                               .traffic = plane.app_traffic,
                                                               .engine = std::move(*engine)});
  // Once this function returns, this closure is what keeps the engine running, so the ledger entry
  // must not be dropped early.
  ledger.push("close engine", [running] { running->engine->Close(); });
  return handle;
}

// Builds the complete map first and installs it in one call. With no egress configured, the dialer
// is left as it was.
void wireRunNamedEgresses(const config::Config& config, dialer::Dialer& dialer) {
  if (config.egress.empty()) return;
  dialer::EgressMap egresses;
  for (const auto& egress : config.egress) {
    auto client = socks5::NewDialer(egress.socks5);
    if (!client) {
      base::Log(
          "named egress {} could not be wired up (its prefixes will be blocked, never falling "
          "back to direct): {}",
          base::Quote(egress.name), client.error().message());
      // One bad entry does not stop the others or the run. Its name stays out of the map: with two
      // entries and one failure, the dialer receives one egress.
      continue;
    }
    // A repeated name replaces the earlier entry, so the last usable one wins.
    egresses[egress.name] = std::shared_ptr<const hostnet::ContextDialer>(std::move(*client));
    base::Log("named egress {} → {}", base::Quote(egress.name), egress.socks5);
  }
  // Also reached when every entry failed, in which case an empty map is installed.
  dialer.SetEgresses(egresses);
}

}  // namespace trelm::supervisor::detail
