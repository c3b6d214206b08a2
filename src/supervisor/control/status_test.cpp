/*
 * Checks the status report, the runtime state, the throughput sampler and the transport labels
 * against fakes with fixed answers and a clock that the tests move by hand. A reporter is built
 * once and then called; where a test changes a fake's link or a captured flag between two calls,
 * the second answer must show the change, so a reporter that kept its first answer would fail.
 * Because time moves through Advance alone, rates and peak times can be compared as exact values.
 */
#include "supervisor/control/status.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "config/digest.h"
#include "supervisor/lifecycle/periodic.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three links differ only in their host, so the host in a label, or the digest of a pair,
// tells which link was read.
constexpr std::string_view kLinkA = "ss://YWVzLTEyOC1nY206c2VjcmV0@a.example:8388";
constexpr std::string_view kLinkB = "ss://YWVzLTEyOC1nY206c2VjcmV0@b.example:8388";
constexpr std::string_view kLinkU = "ss://YWVzLTEyOC1nY206c2VjcmV0@u.example:8388";

class FixedTunnel final : public controlTunnel {
 public:
  std::string SocksAddr() const override { return "127.0.0.1:1080"; }
  tunnel::Stats Stats() const override {
    // The -1 among the recent latencies must reach the report unchanged, neither dropped nor
    // averaged away. The span is deliberately not a whole number of seconds, so that the rounding
    // shows.
    return {.Up = true, .LatencyMS = 42, .Restarts = 3, .RecentLatencyMS = {40, -1, 42},
            .RecentLatencySpan = 2900ms};
  }
};

// A link slot whose field is public, so that a test can change the running link while a reporter
// holds the same object through its shared pointer.
class FixedSlot final : public linkSwapper {
 public:
  explicit FixedSlot(std::string link) : link(std::move(link)) {}
  std::string link;
  std::string currentLink() const override { return link; }
  base::Status swapTo(const std::string& to) override {
    link = to;
    return base::Ok();
  }
};

stats::Warning Named(std::string code) { return stats::Warning{.Name = std::move(code)}; }

// Keeps the order and any duplicates, so a comparison with ElementsAre checks how the warnings are
// ordered as well as which ones are there.
std::vector<std::string> Codes(const std::vector<stats::Warning>& warnings) {
  std::vector<std::string> codes;
  for (const auto& w : warnings) codes.push_back(w.Name);
  return codes;
}

TEST(StatusReporter, FillsEveryKeyFromItsSource) {
  base::ManualClock clock;
  auto counters = std::make_shared<stats::Counters>();
  counters->Proxy();
  // The counters get 1000 bytes and the meter is fed separately with other totals, so a report
  // that took its byte count or its peak from the wrong source would fail.
  counters->AddUp(1000);
  auto rate = std::make_shared<stats::RateMeter>();
  // The first observation is the baseline. The second, one second later, adds 5000 bytes in each
  // direction, which makes the expected peak of 10000 bytes per second.
  rate->Observe(clock.Now(), 0, 0);
  rate->Observe(clock.Now() + 1s, 5000, 5000);
  // The clock ends one second past the last observation, so the peak's time must be the time of
  // the sample and not the time of the request.
  clock.Advance(2s);

  controlServeOptions o;
  o.Counters = counters;
  o.Tunnel = std::make_shared<FixedTunnel>();
  o.Server = "found.example";
  o.Mode = "split";
  o.UDPMode = "proxy";
  o.TransportInfo = [] {
    return std::make_tuple(std::string("shadowsocks@a.example"), std::vector<std::string>{"x", "y"},
                           std::string("shadowsocks@u.example"));
  };
  // ServerHost stays empty here, which makes the report fall back to the Server option.
  o.Runtime = [] {
    return coreapi::RuntimeState{.TransportDigest = "d1", .ConfigPath = "/etc/trelm/config.yaml"};
  };
  // Four sources give one warning apiece: the configuration, the guard, the delivery check and the
  // list of stopped workers. The report orders them differently from these assignments: the
  // guard's comes first, then the configuration's, the delivery's, and last the code derived from
  // the stopped worker.
  o.ConfigWarnings = {Named("risky_direct_rule")};
  o.RuleHistory = [] { return stats::RuleHistorySnapshot{.Decisions = 7}; };
  o.StoppedWorkers = [] { return std::vector<std::string>{"rule-history"}; };
  o.Guard = controlNetworkGuard{.warnings = [] { return std::vector{Named("tailscale_present")}; }};
  o.Delivery = controlDelivery{.warning = [] { return std::optional(Named("tunnel_not_delivering")); }};

  const stats::Report r = newStatusReporter(o, rate, clock)();
  EXPECT_EQ(r.Proxy, 1);
  EXPECT_EQ(r.BytesUp, 1000);
  EXPECT_EQ(r.RuleHistory->Decisions, 7);
  EXPECT_EQ(r.Server, "found.example") << "no server host in the runtime state";
  EXPECT_EQ(r.TransportDigest, "d1");
  EXPECT_EQ(r.SocksAddr, "127.0.0.1:1080");
  EXPECT_TRUE(r.TunnelHealthy);
  EXPECT_EQ(r.LatencyMS, 42);
  EXPECT_EQ(r.Restarts, 3);
  EXPECT_THAT(r.LatencyRecentMS, ElementsAre(40, -1, 42));
  EXPECT_EQ(r.LatencyRecentSpanS, 2) << "a 2.9 s span is rounded down";
  EXPECT_EQ(r.PeakBPS, 10000);
  EXPECT_EQ(r.PeakAt, clock.Now() - 1s);
  EXPECT_EQ(r.Mode, "split");
  EXPECT_EQ(r.UDPMode, "proxy");
  // Only the presence of the note is checked, so its wording can change without touching this
  // test.
  EXPECT_FALSE(r.UDPNote.empty());
  EXPECT_EQ(r.Transport, "shadowsocks@a.example");
  EXPECT_THAT(r.Transports, ElementsAre("x", "y"));
  EXPECT_EQ(r.UDPTransport, "shadowsocks@u.example");
  EXPECT_EQ(r.ConfigPath, "/etc/trelm/config.yaml");
  EXPECT_THAT(Codes(r.Warnings), ElementsAre("tailscale_present", "risky_direct_rule",
                                             "tunnel_not_delivering", "background_worker_stopped"));
}

// At rest the sampler leaves the clock alone; the first bytes after a rest start a fresh
// second, so a burst is measured over its own second and not over the rest before it.
TEST(ThroughputSampler, RestsWhileTheTotalsStandStillAndWakesOnBytes) {
  base::ManualClock clock;
  periodicJobs jobs;
  auto counters = std::make_shared<stats::Counters>();
  auto rate = std::make_shared<stats::RateMeter>();
  const periodicJob job =
      startThroughputSampler(base::Context::Background(clock), jobs, counters, rate, clock);
  EXPECT_EQ(clock.Pending(), 0u) << "no timer before any bytes";

  // The first bytes wake the sampler and become its baseline of 1000. A second later the total is
  // 5000, so the measured rate is 4000 and not 5000.
  counters->AddUp(1000);
  counters->AddUp(4000);
  clock.Advance(1s);
  EXPECT_EQ(rate->PeakBPS(clock.Now()).BPS, 4000);
  clock.Advance(1s);
  EXPECT_EQ(clock.Pending(), 0u) << "a still second rests the sampler";

  // Measured across the rest, 7000 bytes in ten minutes would be about 12 bytes per second. With
  // the first 100 bytes as a fresh baseline, the next second carries 6900, which also exceeds the
  // earlier 4000 and so must be the new peak.
  clock.Advance(10min);
  counters->AddDown(100);
  counters->AddDown(6900);
  clock.Advance(1s);
  EXPECT_EQ(rate->PeakBPS(clock.Now()).BPS, 6900);
  EXPECT_EQ(rate->PeakBPS(clock.Now()).At, clock.Now());
  // Stops the job while the clock, the counters and the meter it works with still exist.
  job.stop();
}

TEST(StatusReporter, MissingSourcesGiveEmptyValues) {
  base::ManualClock clock;
  controlServeOptions o;
  o.Server = "found.example";
  // The history function is required even when there is no history to give; that case is told by
  // an empty result, which leaves the report's field empty.
  o.RuleHistory = [] { return std::nullopt; };
  // A null meter, tunnel and counters must give zero values, not a crash.
  const stats::Report r = newStatusReporter(o, nullptr, clock)();
  EXPECT_EQ(r.Server, "found.example");
  EXPECT_FALSE(r.RuleHistory);
  EXPECT_EQ(r.PeakBPS, 0);
  EXPECT_TRUE(base::IsZero(r.PeakAt));
  EXPECT_THAT(r.Transports, IsEmpty());
  EXPECT_THAT(r.Warnings, IsEmpty());
}

TEST(StatusReporterDeathTest, TheHistoryProviderIsRequired) {
  base::ManualClock clock;
  // The reporter is only built here, not called: missing history stops the program at construction
  // and does not wait for the first request.
  EXPECT_DEATH(newStatusReporter({}, nullptr, clock),
               "newStatusReporter: the history provider is required");
}

TEST(UDPRuntimeReadiness, OnlyTheProxyModeNeedsAReadyPath) {
  const auto yes = [] { return true; };
  const auto no = [] { return false; };
  struct Case {
    std::string mode;
    std::function<bool()> main, companion;
    std::pair<bool, bool> want;
  };
  // A null companion means there is none, so the main transport decides. When there is one, it
  // alone decides: in the third row the main transport is down and the path is still ready. The
  // direct row has both healthy and still expects false for readiness, because nothing is reported
  // ready where nothing is needed.
  const std::vector<Case> cases = {
      {"proxy", yes, nullptr, {true, true}},   {"proxy", no, nullptr, {true, false}},
      {"proxy", no, yes, {true, true}},        {"proxy", no, no, {true, false}},
      {"direct", yes, yes, {false, false}},    {"block", yes, nullptr, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udpRuntimeReadiness(c.mode, c.main, c.companion), c.want) << c.mode;
  }
}

TEST(RuntimeStateReporter, FollowsTheRunningLinksAtOnce) {
  const auto main_slot = std::make_shared<FixedSlot>(std::string(kLinkA));
  const auto udp_slot = std::make_shared<FixedSlot>(std::string(kLinkU));
  // Refers to the object the reporter also holds, so writing to its link below changes what the
  // reporter sees.
  FixedSlot& main = *main_slot;
  bool routes = false;
  // The inputs are chosen to disagree. The host found at start differs from the running link's
  // host, and the tunnel is unhealthy while the UDP companion is healthy, so an answer taken from
  // the wrong input shows.
  runtimeStateFn runtime = newRuntimeStateReporter(runtimeInputs{
      .version = "1.2.3",
      .pid = 77,
      .tun_name = "utun9",
      .config_path = "/etc/trelm/config.yaml",
      .configured_server = std::string(kLinkA),
      .server_host = "found.example",
      .udp_mode = "proxy",
      .fakeip_cidr = "198.18.0.0/15",
      .dns_upstream = "223.5.5.5",
      .dns_listening = true,
      .main = main_slot,
      .udp = udp_slot,
      .tunnel_healthy = [] { return false; },
      .socks_addr = [] { return std::string("127.0.0.1:1080"); },
      .udp_companion_healthy = [] { return true; },
      .server_bypass = [] { return std::vector<std::string>{"192.0.2.1/32"}; },
      .routes_installed = [&] { return routes; },
  });
  coreapi::RuntimeState s = runtime();
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(s.PID, 77);
  EXPECT_EQ(s.TunName, "utun9");
  EXPECT_EQ(s.SocksAddr, "127.0.0.1:1080");
  EXPECT_EQ(s.ServerHost, "a.example");
  // The digest covers both links in the order main, UDP; after the main link changes below, it
  // must equal the digest of the new pair.
  EXPECT_EQ(s.TransportDigest, config::TransportDigest(kLinkA, kLinkU));
  EXPECT_THAT(s.ServerBypass, ElementsAre("192.0.2.1/32"));
  EXPECT_FALSE(s.TunnelHealthy);
  EXPECT_TRUE(s.DNSListening);
  EXPECT_FALSE(s.RoutesInstalled);
  EXPECT_TRUE(s.UDPRequired);
  EXPECT_TRUE(s.UDPReady) << "the companion is healthy";
  EXPECT_EQ(s.FakeIPCIDR, "198.18.0.0/15");
  EXPECT_EQ(s.DNSUpstream, "223.5.5.5");

  main.link = std::string(kLinkB);
  routes = true;
  s = runtime();
  EXPECT_EQ(s.ServerHost, "b.example");
  EXPECT_EQ(s.TransportDigest, config::TransportDigest(kLinkB, kLinkU));
  EXPECT_TRUE(s.RoutesInstalled);

  // A slot without a link yet runs the configured server; an unreadable host falls back.
  main.link.clear();
  // The emptied slot makes the reporter use the configured link, which is still the first one, so
  // the host goes back from b.example to a.example.
  EXPECT_EQ(runtime().ServerHost, "a.example");
  // With no swappers, no functions and no configured link, the host found at start is all that
  // remains, and the call must get by without the functions that were not set.
  runtimeStateFn odd = newRuntimeStateReporter(
      runtimeInputs{.server_host = "found.example"});
  EXPECT_EQ(odd().ServerHost, "found.example");
}

TEST(RunTransportInfo, LabelsFollowTheSlots) {
  const auto main_slot = std::make_shared<FixedSlot>(std::string(kLinkA));
  const auto udp_slot = std::make_shared<FixedSlot>(std::string(kLinkU));
  FixedSlot& main = *main_slot;
  auto [active, labels, udp_label] =
      runTransportInfo({std::string(kLinkA)}, main_slot, udp_slot, true)();
  EXPECT_EQ(active, "shadowsocks@a.example");
  EXPECT_THAT(labels, IsEmpty()) << "one transport gives no list";
  EXPECT_EQ(udp_label, "shadowsocks@u.example");

  // The function is made before the main link changes. The active label must follow the slot at
  // the call, while the list keeps the configured transports in their configured order.
  auto info = runTransportInfo({std::string(kLinkA), std::string(kLinkB), std::string(kLinkU)},
                               main_slot, udp_slot, false);
  main.link = std::string(kLinkB);
  std::tie(active, labels, udp_label) = info();
  EXPECT_EQ(active, "shadowsocks@b.example");
  EXPECT_THAT(labels, ElementsAre("shadowsocks@a.example", "shadowsocks@b.example",
                                  "shadowsocks@u.example"));
  EXPECT_EQ(udp_label, "") << "UDP disabled for the run";
  // Null slots are accepted even with UDP enabled, and give an empty active label.
  std::tie(active, labels, udp_label) = runTransportInfo({}, nullptr, nullptr, true)();
  EXPECT_EQ(active, "");
}

}  // namespace
}  // namespace trelm::supervisor::detail
