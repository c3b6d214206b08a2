// The Core's packet path, wired between the transport start and the capture: the per-flow
// dialer with its counters, resolver, main transport and router; the TUN device and the
// packet engine on it; the named SOCKS5 egresses.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "dns/responder.h"
#include "hostnet/dialer.h"
#include "route/router.h"
#include "stats/counters.h"
#include "supervisor/attribution/app_traffic.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/dns/run_dns.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "tun/engine.h"
#include "tun/event_loop.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor::detail {

// The status counters as the engine's connection counter.
class engineCounters final : public tun::ConnCounter {
 public:
  explicit engineCounters(std::shared_ptr<stats::Counters> counters)
      : counters_(std::move(counters)) {}
  void ConnOpen() override { counters_->ConnOpen(); }
  void ConnClose() override { counters_->ConnClose(); }
  void AddUp(std::int64_t n) override { counters_->AddUp(n); }
  void AddDown(std::int64_t n) override { counters_->AddDown(n); }

 private:
  std::shared_ptr<stats::Counters> counters_;
};

struct runDataPlane {
  std::shared_ptr<dialer::Dialer> dialer;
  std::shared_ptr<const hostnet::ContextDialer> direct;
  std::shared_ptr<stats::Counters> counters;
  std::shared_ptr<engineCounters> engine_counters;
  // The per-application recorder (the dialer's application recorder) and the engine option
  // that reports relayed bytes per source port to it.
  std::shared_ptr<AppTraffic> app_traffic;
  tun::Option attribution;
};

// The dialer over the main tunnel, the router, the DNS wiring's pool and split-DNS set, with
// `app_traffic` as its application recorder.
base::Result<runDataPlane> prepareRunDataPlane(const config::Config& config,
                                               std::shared_ptr<const hostnet::ContextDialer> direct,
                                               std::shared_ptr<const route::Router> router,
                                               const std::shared_ptr<tunnel::Tunnel>& main_tunnel,
                                               const runDNS& dns,
                                               std::shared_ptr<AppTraffic> app_traffic);

// Opens the TUN device on the loop ("close TUN") and starts the packet engine on it ("close
// engine"). Both steps hold the loop: the device's endpoint and the engine close on it.
base::Result<tunHandle> openRunTUN(const config::Config& config, const DarwinPlatform& platform,
                                   const runDataPlane& plane,
                                   std::shared_ptr<dns::Server> dns_server,
                                   teardownLedger& ledger, const Options& options,
                                   std::shared_ptr<tun::EventLoop> loop);

// Installs the configuration's named SOCKS5 egresses into the dialer.
void wireRunNamedEgresses(const config::Config& config, dialer::Dialer& dialer);

}  // namespace trelm::supervisor::detail
