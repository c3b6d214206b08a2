/*
 * Gathers what a run has built so far into the options of its control socket, then opens that
 * socket. Small adapters and closures answer queries from the live objects at call time, so a
 * reply follows a change of transport. Apart from the ready hook, the closures made here capture
 * copies and shared pointers instead of the run's record, because a handler can still run after
 * that record is gone. Opening the socket comes last, and the ready hook then fills in the
 * readiness record and starts the bypass workers.
 */
#include "supervisor/run/control_phase.h"

#include <unistd.h>

#include "rulereview/risky_warnings.h"
#include "supervisor/blobvia/control_route.h"
#include "supervisor/guard/network_warnings.h"
#include "supervisor/run/bypass_control.h"
#include "supervisor/run/router_mode.h"
#include "supervisor/rules/delivery_monitor.h"
#include "supervisor/rules/explain.h"
#include "supervisor/control/socket.h"
#include "supervisor/control/status.h"

namespace trelm::supervisor::detail {
namespace {

// Keeps the live tunnel holder and asks it again on each call, so neither the address nor the
// statistics are cached here.
class liveControlTunnel final : public controlTunnel {
 public:
  explicit liveControlTunnel(std::shared_ptr<liveTunnel> live) : live_(std::move(live)) {}
  std::string SocksAddr() const override { return live_->SocksAddr(); }
  tunnel::Stats Stats() const override { return live_->Stats(); }

 private:
  std::shared_ptr<liveTunnel> live_;
};

// Forwards each change to the run's mutator and returns its result untouched. The pointer is not
// checked in the methods, so this is built only around a mutator that exists.
class liveControlMutator final : public controlMutator {
 public:
  explicit liveControlMutator(std::shared_ptr<liveMutator> mutator)
      : mutator_(std::move(mutator)) {}
  base::Result<mutation> SetTransport(const std::string& link) override {
    return mutator_->SetTransport(link);
  }
  base::Result<mutation> SetServer(const std::string& link, const std::string& udp) override {
    return mutator_->SetServer(link, udp);
  }
  base::Result<mutation> Rehijack() override { return mutator_->Rehijack(); }
  base::Status Reconnect() override { return mutator_->Reconnect(); }
  bool Stopping() const override { return mutator_->stopping(); }

 private:
  std::shared_ptr<liveMutator> mutator_;
};

// A slot of the run's transports, keeping all of them alive.
std::shared_ptr<const linkSwapper> sharedSlot(const std::shared_ptr<runTransports>& transports,
                                              const std::unique_ptr<transportSwapper>& slot) {
  // A missing slot must give a null pointer. Going on to the line below would give an owning
  // pointer that compares equal to null but still keeps the transports alive.
  if (!transports || !slot) return nullptr;
  // The aliasing constructor points at the slot but counts references on the whole runTransports,
  // so holding one slot also keeps the other slot and the set.
  return std::shared_ptr<const linkSwapper>(transports, slot.get());
}

// Mixes values fixed at this moment, such as the version and the TUN name, with callbacks that are
// asked for each report. The callbacks capture the local copies of the shared pointers, since
// capturing the inputs would tie them to the record's lifetime.
runtimeStateFn runRuntimeState(const runControlInputs& c) {
  const config::Config& config = *c.config;
  const std::shared_ptr<liveTunnel> main = c.lifetime->main;
  // May be null, in which case routes_installed answers false instead of failing.
  const std::shared_ptr<routeReadiness> routes = c.capture.routes;
  return newRuntimeStateReporter(runtimeInputs{
      .version = c.options->Version,
      .pid = static_cast<int>(getpid()),
      .tun_name = c.capture.tun.Name,
      .config_path = c.options->ConfigPath,
      .configured_server = config.server,
      .server_host = c.server_host,
      .udp_mode = config.udp.mode,
      .fakeip_cidr = config.dns.fakeip_cidr,
      .dns_upstream = config.dns.china,
      .dns_listening = c.dns_listening,
      .main = c.transports ? sharedSlot(c.transports, c.transports->main) : nullptr,
      .udp = c.transports ? sharedSlot(c.transports, c.transports->udp) : nullptr,
      .tunnel_healthy = [main] { return main->Healthy(); },
      .socks_addr = [main] { return main->SocksAddr(); },
      .socks_auth = [main] { return main->SocksAuth(); },
      .udp_companion_healthy = c.udp_health,
      .server_bypass = c.bypass.runtimeServerBypass,
      .routes_installed = [routes] { return routes && routes->ready(); },
  });
}

}  // namespace

std::string runModeName(const config::Config& config, bool global) {
  // Only the exact text "router" selects the router names. With any other mode the result depends
  // on the flag alone: true gives "global", false gives "split".
  if (config.mode == "router") return global ? "router-global" : "router";
  return global ? "global" : "split";
}

// Dereferences config, lifetime, workers and the other required parts directly, so they must be
// set beforehand. The optional parts (mutator, bypass refresh, rule history, dialer) are tested,
// and their option is left at its default when they are absent.
controlServeOptions runControlServeOptions(const runControlInputs& c, bool global) {
  const config::Config& config = *c.config;
  controlServeOptions o;
  o.Counters = c.plane.counters;
  o.Tunnel = std::make_shared<liveControlTunnel>(c.lifetime->main);
  o.Server = c.server_host;
  o.Mode = runModeName(config, global);
  o.UDPMode = config.udp.mode;
  // Taken from the presence of a health callback, not from the UDP slot, so the two are passed on
  // as separate facts.
  const bool udp_enabled = static_cast<bool>(c.udp_health);
  // The transports are tested here as well as in sharedSlot, because naming their member as an
  // argument already dereferences the pointer.
  o.TransportInfo = runTransportInfo(
      config.transports, c.transports ? sharedSlot(c.transports, c.transports->main) : nullptr,
      c.transports ? sharedSlot(c.transports, c.transports->udp) : nullptr, udp_enabled);
  o.Runtime = runRuntimeState(c);
  o.UserBypass = config.bypass;
  o.Engine = c.engine;
  if (c.mutator) o.Mutator = std::make_shared<liveControlMutator>(c.mutator);
  o.Reload = c.rules.reload;
  // The closure binds the run's context, so the caller supplies only the links.
  if (c.bypass.refresh) {
    o.RefreshBypass = [refresh = c.bypass.refresh, ctx = c.ctx](const std::vector<std::string>& links) {
      return refresh(ctx, links);
    };
  }
  o.Recoverer = c.recovery;
  o.BlobVia = blobViaHandlerFor(c.blob_via);
  o.Shutdown = [shutdown = c.shutdown] { shutdown(); };
  o.OwnerUID = static_cast<std::uint32_t>(config.owner_uid);
  o.ProbeDial = c.plane.direct;
  o.ConfigWarnings = rulereview::RiskyRuleWarnings(&config);
  if (c.rules.history) {
    o.RuleHistory = [history = c.rules.history] { return history->snapshot(); };
  }
  o.StoppedWorkers = [workers = c.workers] { return workers->stopped(); };
  // A plain pointer without ownership. The registry it comes from is kept alive by the
  // StoppedWorkers closure above.
  o.Periodic = &c.workers->periodic();
  o.AppTraffic = c.plane.app_traffic;
  o.Guard = newControlNetworkGuard();
  // One monitor is shared by both callbacks: the sampler started by the first works on the same
  // object from which the second reads its warning.
  auto monitor = std::make_shared<deliveryMonitor>();
  o.Delivery = controlDelivery{
      .start = [monitor, counters = c.plane.counters](const base::Context& ctx,
                                                      periodicJobs& jobs) {
        return startDeliverySampler(ctx, jobs, counters, monitor);
      },
      .warning = [monitor] { return monitor->warning(); },
  };
  if (c.plane.dialer) {
    o.Explain = controlExplain{
        .explain = [dialer = c.plane.dialer](const route::Meta& meta) { return dialer->Explain(meta); },
        .parse = ExplainTarget,
        .reply = explainReply,
    };
  }
  // The hook runs inside startRunControl, while the run's record is alive. The route hooks
  // take the control lock (the engine's change lock) themselves.
  o.OnControlReady = [&c] {
    runControlReadiness& readiness = *c.readiness;
    const auto routes = c.routes;
    readiness.reinstallRoutes = [routes](const base::Context& ctx, std::function<bool()> ready) {
      return routes->reinstallRoutesIfNotReady(ctx, ready);
    };
    // The links are read when the refresh runs, not here, so a server swapped in later is
    // included. The transports are dereferenced without a test and must exist by then.
    readiness.refreshRouter = runRouterRefresh(
        c.capture.tun, c.options->NoHijack,
        [routes, transports = c.transports](const base::Context& ctx) {
          return routes->refreshRouterServerList(ctx, runCurrentLinks(*transports));
        });
    startRunBypassWorkers(c);
  };
  return o;
}

base::Result<std::shared_ptr<controlSocket>> startRunControlPhase(const runControlInputs& c,
                                                                  bool global) {
  return startRunControl(c.ctx, *c.ledger, runControlServeOptions(c, global));
}

}  // namespace trelm::supervisor::detail
