// The two answers the control socket computes afresh on every request: the status report and
// the runtime state, read from the live parts of the run, with the samplers that keep a
// request cheap.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "coreapi/records.h"
#include "socks5/credentials.h"
#include "stats/counters.h"
#include "stats/rate_meter.h"
#include "supervisor/control/options.h"
#include "supervisor/control/server.h"
#include "supervisor/lifecycle/periodic.h"
#include "supervisor/transport/mutator.h"

namespace trelm::supervisor::detail {

// Builds the status reporter over the options' sources, the rate meter the throughput sampler
// feeds, and the clock. Stops the program when the options have no rule-history function.
statusReporter newStatusReporter(const controlServeOptions& options,
                                 std::shared_ptr<const stats::RateMeter> rate, base::Clock& clock);

// Feeds the rate meter with the counters' byte totals once a second on `clock` until ctx
// ends or the job is stopped.
periodicJob startThroughputSampler(const base::Context& ctx, periodicJobs& jobs,
                                   std::shared_ptr<const stats::Counters> counters,
                                   std::shared_ptr<stats::RateMeter> rate, base::Clock& clock);

// (whether UDP must be ready, whether it is): only the "proxy" mode needs it, and then the
// main transport or, when there is one, the UDP companion must be healthy.
std::pair<bool, bool> udpRuntimeReadiness(std::string_view udp_mode,
                                          const std::function<bool()>& main_healthy,
                                          const std::function<bool()>& companion_healthy);

// (main link, UDP link) the Core runs now: the main swapper's link or the configuration's
// server link while it has none; the UDP swapper's link, empty without one.
std::pair<std::string, std::string> runningTransportLinks(const std::string& configured_server,
                                                          const linkSwapper* main,
                                                          const linkSwapper* udp);

// What the runtime-state reporter reads; every function is called on each request.
struct runtimeInputs {
  std::string version;
  int pid = 0;
  std::string tun_name;
  std::string config_path;
  std::string configured_server;  // the configuration's server link
  std::string server_host;        // the server host found at start
  std::string udp_mode;
  std::string fakeip_cidr;
  std::string dns_upstream;
  bool dns_listening = false;
  std::shared_ptr<const linkSwapper> main;
  std::shared_ptr<const linkSwapper> udp;
  std::function<bool()> tunnel_healthy;
  std::function<std::string()> socks_addr;
  std::function<std::optional<socks5::Credentials>()> socks_auth;  // none when empty
  std::function<bool()> udp_companion_healthy;  // empty without a UDP transport
  std::function<std::vector<std::string>()> server_bypass;
  std::function<bool()> routes_installed;
};
runtimeStateFn newRuntimeStateReporter(runtimeInputs inputs);

// The transport info: the configured labels (only for more than one transport), the main
// swapper's label and, when UDP is enabled for the run, the UDP swapper's.
transportInfoFn runTransportInfo(const std::vector<std::string>& configured_transports,
                                 std::shared_ptr<const linkSwapper> main,
                                 std::shared_ptr<const linkSwapper> udp, bool udp_enabled);

}  // namespace trelm::supervisor::detail
