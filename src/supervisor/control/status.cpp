/*
 * Builds the functions that answer status and runtime queries, and the sampler behind the peak
 * rate. Each factory captures its inputs and returns a closure that reads the live sources again
 * on every call, with unset optional providers giving empty values. Byte counts flow from the
 * counters through throughputSampler into a shared RateMeter, which the status reporter reads for
 * the peak. The sampler alternates between ticking once a second and resting until the counters
 * call it back.
 */
#include "supervisor/control/status.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/digest.h"
#include "stats/report.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/transport/names.h"
#include "supervisor/transport/transport_start.h"
#include "tunnel/link.h"

namespace trelm::supervisor::detail {

statusReporter newStatusReporter(const controlServeOptions& o,
                                 std::shared_ptr<const stats::RateMeter> rate, base::Clock& clock) {
  // Checked when the reporter is built, so a missing provider stops the start rather than the
  // first status request.
  if (!o.RuleHistory) {
    std::fputs("newStatusReporter: the history provider is required\n", stderr);
    std::abort();
  }
  // The options are copied into the closure but the clock is held by reference, so the clock must
  // outlive the reporter.
  return [o, rate = std::move(rate), &clock] {
    const tunnel::Stats tunnel_stats = o.Tunnel ? o.Tunnel->Stats() : tunnel::Stats{};
    std::string active, udp_label;
    std::vector<std::string> labels;
    if (o.TransportInfo) std::tie(active, labels, udp_label) = o.TransportInfo();
    // Called once per report, so the server host, digest and config path below come from the same
    // reading.
    const coreapi::RuntimeState runtime = o.Runtime ? o.Runtime() : coreapi::RuntimeState{};
    const stats::PeakRate peak = rate ? rate->PeakBPS(clock.Now()) : stats::PeakRate{};

    stats::Report report;
    // Report derives from Snapshot; assigning through the base reference fills the counter fields
    // and leaves the rest of the report untouched.
    if (o.Counters) static_cast<stats::Snapshot&>(report) = o.Counters->Snapshot();
    report.RuleHistory = o.RuleHistory();

    // This one assigns the list and the later sources append to it, so it has to come first or it
    // would discard their warnings.
    if (o.Guard && o.Guard->warnings) report.Warnings = o.Guard->warnings();
    report.Warnings.insert(report.Warnings.end(), o.ConfigWarnings.begin(),
                           o.ConfigWarnings.end());
    if (o.Delivery && o.Delivery->warning) {
      if (auto delivery = o.Delivery->warning()) report.Warnings.push_back(std::move(*delivery));
    }
    if (o.StoppedWorkers) withStoppedWorkers(report.Warnings, o.StoppedWorkers());

    // The runtime's host wins; the configured server stands in only while that host is empty.
    report.Server = !runtime.ServerHost.empty() ? runtime.ServerHost : o.Server;
    report.TransportDigest = runtime.TransportDigest;
    report.SocksAddr = o.Tunnel ? o.Tunnel->SocksAddr() : std::string();
    report.TunnelHealthy = tunnel_stats.Up;
    report.LatencyMS = tunnel_stats.LatencyMS;
    report.Restarts = tunnel_stats.Restarts;
    report.LatencyRecentMS = tunnel_stats.RecentLatencyMS;
    // The cast cuts towards zero: a span of 89.9 s is reported as 89.
    report.LatencyRecentSpanS =
        std::chrono::duration_cast<std::chrono::seconds>(tunnel_stats.RecentLatencySpan).count();
    // With no peak found, both fields keep their defaults.
    if (peak.Found) {
      report.PeakBPS = peak.BPS;
      report.PeakAt = peak.At;
    }
    report.Mode = o.Mode;
    report.UDPMode = o.UDPMode;
    report.UDPNote = std::string(udpNote(o.UDPMode));
    report.Transport = active;
    report.Transports = labels;
    report.UDPTransport = udp_label;
    report.ConfigPath = runtime.ConfigPath;
    return report;
  };
}

namespace {

// Feeds the rate meter once a second while the byte totals move. A sample that finds them
// still rests the job until the next bytes are counted; those take a sample at once, so the
// first rate after a rest covers one second of traffic rather than the whole rest.
class throughputSampler {
 public:
  throughputSampler(std::shared_ptr<const stats::Counters> counters,
                    std::shared_ptr<stats::RateMeter> rate, base::Clock& clock)
      : counters_(std::move(counters)), rate_(std::move(rate)), clock_(clock) {}

  // The job's run holds the sampler, and the sampler only a waker of the job.
  static periodicJob start(const base::Context& ctx, periodicJobs& jobs,
                           const std::shared_ptr<throughputSampler>& self) {
    // The job runs on the same clock that stamps the samples, so tick spacing and measured time
    // agree. Its callback holds self, which ties the sampler's life to the job.
    const periodicJob job = jobs.everyOnTimerWhileBusy(
        base::WithClock(ctx, self->clock_), std::chrono::seconds(1),
        [self](const base::Context&) { return self->tick(self); }, {});
    // Must be set before restUntilBytes registers the callback, which calls it.
    self->wake_job_ = job.waker();
    self->restUntilBytes(self);
    return job;
  }

 private:
  // Whether the totals moved since the last sample; a job that rests is woken by bytes, and
  // bytes counted while it decides keep it from resting (periodicJob::wake).
  bool tick(const std::shared_ptr<throughputSampler>& self) {
    // Read before sample(), which overwrites it. With 1000 stored and 1500 now counted the tick
    // returns true and runs again; the next tick finds 1500 twice, registers the wake-up and
    // returns false to rest.
    const std::int64_t before = last_total_.load();
    if (sample() != before) return true;
    // Registered before false is returned, so bytes arriving in between still reach the waker.
    restUntilBytes(self);
    return false;
  }

  void restUntilBytes(const std::shared_ptr<throughputSampler>& self) {
    // A weak reference, because the sampler owns a share of the counters, which are handed this
    // callback: a strong one could make a cycle that keeps both alive. Once the sampler is gone,
    // the callback does nothing.
    counters_->WakeOnBytes([weak = std::weak_ptr<throughputSampler>(self)] {
      if (const auto sampler = weak.lock()) {
        (void)sampler->sample();
        // Woken after the sample is taken, so the job resumes from a total that already includes
        // the first bytes.
        sampler->wake_job_();
      }
    });
  }

  // Called from the job's tick and from the counters' callback, which may be on different threads;
  // last_total_ is atomic for that reason. The total it computed is returned, not read back, so
  // another call's store cannot alter the result.
  std::int64_t sample() {
    const stats::Snapshot snapshot = counters_->Snapshot();
    rate_->Observe(clock_.Now(), snapshot.BytesUp, snapshot.BytesDown);
    const std::int64_t total = snapshot.BytesUp + snapshot.BytesDown;
    last_total_.store(total);
    return total;
  }

  std::shared_ptr<const stats::Counters> counters_;
  std::shared_ptr<stats::RateMeter> rate_;
  base::Clock& clock_;
  std::function<void()> wake_job_;  // set before the first wake can come
  // Starting at zero means that a first tick with nothing counted finds no movement and rests.
  std::atomic<std::int64_t> last_total_{0};
};

}  // namespace

// The returned job is the caller's handle for stopping the sampling. The sampler must be owned by
// a shared_ptr, since its wake-up callback keeps a weak_ptr to it.
periodicJob startThroughputSampler(const base::Context& ctx, periodicJobs& jobs,
                                   std::shared_ptr<const stats::Counters> counters,
                                   std::shared_ptr<stats::RateMeter> rate, base::Clock& clock) {
  // A look at two counters: short enough for the clock's own timer thread.
  auto sampler = std::make_shared<throughputSampler>(std::move(counters), std::move(rate), clock);
  return throughputSampler::start(ctx, jobs, sampler);
}

// Returns whether UDP is required and whether it is ready. In "proxy" mode with the main tunnel
// down and the companion healthy that is {true, true}; in other modes it is {false, false} and
// neither probe is called. An unset probe counts as unhealthy.
std::pair<bool, bool> udpRuntimeReadiness(std::string_view udp_mode,
                                          const std::function<bool()>& main_healthy,
                                          const std::function<bool()>& companion_healthy) {
  if (udp_mode != "proxy") return {false, false};
  const bool ready = (main_healthy && main_healthy()) ||
                     (companion_healthy && companion_healthy());
  return {true, ready};
}

// The two links differ when empty: the main one falls back to the configured server, while an
// empty UDP link is passed on and means that none is running.
std::pair<std::string, std::string> runningTransportLinks(const std::string& configured_server,
                                                          const linkSwapper* main,
                                                          const linkSwapper* udp) {
  std::string main_link = main != nullptr ? main->currentLink() : std::string();
  if (main_link.empty()) main_link = configured_server;
  return {main_link, udp != nullptr ? udp->currentLink() : std::string()};
}

// The closure owns the inputs, including its shares of the two slots, so the raw pointers it
// passes on stay valid during the call.
runtimeStateFn newRuntimeStateReporter(runtimeInputs in) {
  return [in = std::move(in)] {
    const auto [udp_required, udp_ready] =
        udpRuntimeReadiness(in.udp_mode, in.tunnel_healthy, in.udp_companion_healthy);
    const auto [main_link, udp_link] =
        runningTransportLinks(in.configured_server, in.main.get(), in.udp.get());
    // Taken from the link running now, so the reported host follows a swap of the main slot. If no
    // host can be read from it, in.server_host is used below.
    auto host = tunnel::ServerHost(main_link);
    coreapi::RuntimeState s;
    s.Version = in.version;
    s.PID = in.pid;
    s.TunName = in.tun_name;
    s.SocksAddr = in.socks_addr ? in.socks_addr() : std::string();
    // Without credentials, or without a provider, both fields stay empty.
    if (const auto auth = in.socks_auth ? in.socks_auth() : std::nullopt) {
      s.SocksUsername = auth->username;
      s.SocksPassword = auth->password;
    }
    s.ServerHost = host && !host->empty() ? *host : in.server_host;
    // Covers the links in use, with the configured server as the main one when its slot is empty.
    s.TransportDigest = config::TransportDigest(main_link, udp_link);
    s.ConfigPath = in.config_path;
    if (in.server_bypass) s.ServerBypass = in.server_bypass();
    // A separate reading from the one behind UDPReady, so the two can differ if health changes
    // between them.
    s.TunnelHealthy = in.tunnel_healthy && in.tunnel_healthy();
    s.DNSListening = in.dns_listening;
    s.RoutesInstalled = in.routes_installed && in.routes_installed();
    s.UDPRequired = udp_required;
    s.UDPReady = udp_ready;
    s.FakeIPCIDR = in.fakeip_cidr;
    s.DNSUpstream = in.dns_upstream;
    return s;
  };
}

namespace {

// The label of a slot's link; empty while the slot runs none.
std::string slotLabel(const linkSwapper* slot) {
  if (slot == nullptr) return {};
  const std::string link = slot->currentLink();
  // An empty link is answered here, so transportLabel only receives a real one.
  return link.empty() ? std::string() : transportLabel(link);
}

}  // namespace

// The configured labels are worked out once, in configured order; the running ones are looked up
// on each call.
transportInfoFn runTransportInfo(const std::vector<std::string>& configured_transports,
                                 std::shared_ptr<const linkSwapper> main,
                                 std::shared_ptr<const linkSwapper> udp, bool udp_enabled) {
  std::vector<std::string> labels;
  // A single configured transport gives an empty list, while two give two labels.
  if (configured_transports.size() > 1) {
    for (const auto& link : configured_transports) labels.push_back(transportLabel(link));
  }
  // With UDP disabled the slot becomes null, so its label stays empty even if the slot passed in
  // runs a link.
  std::shared_ptr<const linkSwapper> udp_slot = udp_enabled ? std::move(udp) : nullptr;
  return [labels = std::move(labels), main = std::move(main), udp_slot = std::move(udp_slot)] {
    // The order (active, configured labels, UDP label) is the one newStatusReporter unpacks by
    // position with std::tie; the two strings could be swapped without a compile error.
    return std::make_tuple(slotLabel(main.get()), labels, slotLabel(udp_slot.get()));
  };
}

}  // namespace trelm::supervisor::detail
