/*
 * Tests the runtime state checks and the polling loop without a real Core. A healthy state is the
 * common starting point: the table test spoils it case by case, and the loop tests feed it through
 * replaced fetch and probe functions. Timing is tested once on a manual clock, moved from the test
 * thread while Wait runs on another, and otherwise with short real limits.
 */
#include "guardian/process/health.h"

#include "base/clock.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

// Passes every check for version 1.4.0 and PID 700. UDPRequired and UDPReady are not set, so the
// UDP cases start from their defaults.
coreapi::RuntimeState Healthy() {
  coreapi::RuntimeState s;
  s.Version = "1.4.0";
  s.PID = 700;
  s.TunName = "utun7";
  s.SocksAddr = "127.0.0.1:1080";
  s.ServerBypass = {"203.0.113.7/32"};
  s.TunnelHealthy = s.DNSListening = s.RoutesInstalled = true;
  return s;
}

TEST(ValidateRuntimeStateTest, ChecksInOrder) {
  const HealthTarget target{.Version = "1.4.0", .PID = 700};
  struct Case {
    std::string name;
    std::function<void(coreapi::RuntimeState&)> change;
    std::string want;
    bool dns_inside_tun = false;
    bool any_version = false;
  };
  // An empty want means the state must be accepted. The tunnel case also clears TunName, which
  // shows that the tunnel is reported before the missing name. The mapped case shows that an IPv4
  // address written in IPv6 form does not count as IPv4, even at full prefix length.
  const std::vector<Case> cases = {
      {"healthy", [](auto&) {}, ""},
      {"version", [](auto& s) { s.Version = "1.3.9"; }, "core version \"1.3.9\" does not match expected \"1.4.0\""},
      {"any version, PID still checked", [](auto& s) { s.Version = "9"; s.PID = 1; },
       "core PID 1 does not match expected 700", false, true},
      {"tunnel", [](auto& s) { s.TunnelHealthy = false; s.TunName = ""; }, "core tunnel is not healthy"},
      {"DNS", [](auto& s) { s.DNSListening = false; }, "core DNS listener is not ready"},
      {"DNS inside the TUN", [](auto& s) { s.DNSListening = false; }, "", true},
      {"TUN", [](auto& s) { s.TunName = ""; }, "core TUN name is missing"},
      {"routes", [](auto& s) { s.RoutesInstalled = false; }, "core routes are not installed"},
      {"UDP", [](auto& s) { s.UDPRequired = true; }, "required UDP transport is not ready"},
      {"UDP not required", [](auto& s) { s.UDPReady = false; }, ""},
      {"no bypass", [](auto& s) { s.ServerBypass.clear(); }, "core server bypass is missing"},
      {"a /24", [](auto& s) { s.ServerBypass = {"203.0.113.0/24"}; },
       "core server bypass \"203.0.113.0/24\" is not an exact IPv4 /32"},
      {"bare address", [](auto& s) { s.ServerBypass = {"203.0.113.7"}; },
       "core server bypass \"203.0.113.7\" is not an exact IPv4 /32"},
      {"mapped", [](auto& s) { s.ServerBypass = {"::ffff:203.0.113.7/128"}; },
       "core server bypass \"::ffff:203.0.113.7/128\" is not an exact IPv4 /32"},
      {"SOCKS by name", [](auto& s) { s.SocksAddr = "localhost:1080"; },
       "core SOCKS address \"localhost:1080\" is not loopback"},
      {"SOCKS without port", [](auto& s) { s.SocksAddr = "127.0.0.1:"; },
       "core SOCKS address \"127.0.0.1:\" is invalid"},
      {"SOCKS outside", [](auto& s) { s.SocksAddr = "10.0.0.1:1080"; },
       "core SOCKS address \"10.0.0.1:1080\" is not loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so one change cannot leak into the next.
    auto state = Healthy();
    c.change(state);
    HealthTarget t = target;
    t.AnyVersion = c.any_version;
    auto valid = ValidateRuntimeState(t, c.dns_inside_tun, state);
    EXPECT_EQ(valid ? "" : valid.error().message(), c.want);
  }
  // The IPv6 form has to keep its brackets when host and port are joined again.
  EXPECT_EQ(LoopbackSOCKSAddr("[::1]:1080").value(), "[::1]:1080");
  EXPECT_EQ(LoopbackSOCKSAddr("127.0.0.1:1080").value(), "127.0.0.1:1080");
}

TEST(HealthCheckerTest, ReportsTheLastRealFailureWhenTimeRunsOut) {
  // Atomic because the waiter thread counts while the test thread reads.
  std::atomic<int> fetches = 0;
  HealthChecker checker;
  checker.fetchRuntime = [&](const base::Context&, const std::string& socket) -> base::Result<coreapi::RuntimeState> {
    // SockPath is left empty, so this is the default path.
    EXPECT_EQ(socket, "/var/run/trelm/core.sock");
    ++fetches;
    auto s = Healthy();
    s.TunnelHealthy = false;
    return s;
  };
  // The default 20 s limit and 100 ms polling, on a clock the test moves.
  base::ManualClock clock;
  std::atomic<bool> done = false;
  std::pair<coreapi::RuntimeState, base::Status> result;
  std::thread waiter([&] {
    // No Timeout is given, so the default limit applies; the context carries the manual clock into
    // Wait.
    result = checker.Wait(base::Context::Background(clock), {.Version = "1.4.0", .PID = 700});
    done = true;
  });
  // Each tick is given only once the attempt before it has run.
  for (int i = 1; i <= 300 && !done; ++i) {
    // Gives attempt i up to about a second of real time to start before the clock moves. Advancing
    // without this could let several ticks pass during one attempt and make the count below too
    // low.
    for (int spin = 0; spin < 1000 && fetches < i && !done; ++spin) std::this_thread::sleep_for(1ms);
    clock.Advance(100ms);
  }
  // result is a plain pair written by the waiter, so it may be read only after the join.
  waiter.join();
  auto& [state, err] = result;
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "core health check timed out after 20s: core tunnel is not healthy");
  EXPECT_EQ(state.PID, 700) << "the last state read is returned";
  // Attempts at 0, 100 ms and so on up to 19.9 s make 200. The tick at 20 s falls together with
  // the deadline, so one more attempt may or may not run, hence the upper bound of 201.
  EXPECT_GE(fetches, 200) << "one attempt at once and one per 100 ms tick";
  EXPECT_LE(fetches, 201);

  checker.PollInterval = 5ms;
  // Blocks until the limit and returns the context's own error, so no real cause is ever recorded.
  // The result must then be the bare deadline error, without the "timed out after" text.
  checker.fetchRuntime = [](const base::Context& ctx, const std::string&) -> base::Result<coreapi::RuntimeState> {
    ctx.WaitDone();
    return base::Fail(*ctx.Err());
  };
  auto [none, deadline] = checker.Wait(base::Context::Background(), {.PID = 700, .Timeout = 30ms});
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().message(), "context deadline exceeded");

  auto [caller, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Wait starts: the fetch returns at once, and the caller's cancellation is
  // reported although the 1 s limit has not passed.
  cancel();
  auto [_, cancelled] = checker.Wait(caller, {.PID = 700, .Timeout = 1s});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

TEST(HealthCheckerTest, AcceptsOnceTheProbeThroughTheSOCKSPortSucceeds) {
  // A plain int is enough, as Wait calls the probe on this thread.
  int probes = 0;
  HealthChecker checker;
  checker.PollInterval = 5ms;
  // An address reserved for documentation; nothing connects to it, since the probe is replaced.
  checker.ProbeAddr = "192.0.2.1:443";
  checker.fetchRuntime = [](const base::Context&, const std::string&) { return base::Result<coreapi::RuntimeState>(Healthy()); };
  checker.probe = [&](const base::Context&, const coreapi::RuntimeState& state,
                      const std::string& target) -> base::Status {
    EXPECT_EQ(state.SocksAddr, "127.0.0.1:1080");
    EXPECT_EQ(target, "192.0.2.1:443");
    // The first two probes fail and the third succeeds, so Wait must go on polling after a failed
    // probe although the state was valid each time.
    if (++probes < 3) return base::Fail(base::Error("probe Core transport through loopback SOCKS: refused"));
    return base::Ok();
  };
  auto [state, err] = checker.Wait(base::Context::Background(), {.Version = "1.4.0", .PID = 700, .Timeout = 5s});
  ASSERT_TRUE(err) << err.error().message();
  // Exactly three: polling stops at the first success.
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(state, Healthy());
}

}  // namespace
}  // namespace trelm::guardian
