/*
 * Covers endpoint extraction from transport links, comparison of installed routing with the store,
 * and the configuration watch. The change rule is tested first as a plain function, then through
 * the periodic job with a real temporary file. That last test moves a manual clock while a worker
 * does the reading, so it waits for the worker's visible effects after each step.
 */
#include "supervisor/router/router_servers.h"

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "confirm/guard.h"
#include "supervisor/bypass/router_endpoints.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

base::IPAddr IP(std::string_view text) { return *base::ParseAddr(text); }

TEST(RouterServersTest, EndpointsByLinkKindSortedByAddress) {
  config::Config cfg;
  cfg.transports = {
      "brook://server?server=same.test%3A9999&password=x",
      "ss://YWVzLTI1Ni1nY206eA@same.test:9999#ss",
      "hysteria2://pw@ten.test:443?sni=x#h",
      "trojan://pw@nine.test:443#t",
      "trojan://pw@v6only.test:443#t6",
      "trojan://pw@unresolved.test:443#u",
  };
  // The IPv4-mapped address must come out as plain 20.0.0.1. The IPv6-only host and the host
  // missing from this map yield no endpoint.
  const detail::serverAddrMap addrs = {
      {"same.test", {IP("::ffff:20.0.0.1")}},
      {"ten.test", {IP("10.0.0.1")}},
      {"nine.test", {IP("9.9.9.9")}},
      {"v6only.test", {IP("2001:db8::1")}},
  };
  EXPECT_THAT(RouterServerEndpoints(cfg, addrs),
              ElementsAre(ServerEndpoint{"9.9.9.9", "tcp", 443},
                          ServerEndpoint{"10.0.0.1", "udp", 443},
                          ServerEndpoint{"20.0.0.1", "tcp", 9999},
                          ServerEndpoint{"20.0.0.1", "udp", 9999}));
  EXPECT_TRUE(RemoveRouterGuard());
}

TEST(RouterServersTest, RoutingStateMatchesTheStore) {
  detail::bypassStore store({"1.2.3.4/32", "100.64.0.0/10"}, {},
                            {{"1.2.3.4", "tcp", 443}});
  detail::routerRoutingState state;
  EXPECT_FALSE(state.matches(store));  // nothing installed
  // The prefixes are split over both bypass lists and joined in a different order from the
  // store's, yet must match.
  state.record(true, {.ServerBypass = {"100.64.0.0/10"}, .HostBypass = {"1.2.3.4/32"}},
               {.ServerEndpoints = {{"1.2.3.4", "tcp", 443}}}, {});
  EXPECT_TRUE(state.matches(store));
  state.record(true, {.ServerBypass = {"1.2.3.4/32"}},
               {.ServerEndpoints = {{"1.2.3.4", "tcp", 443}}}, {});
  EXPECT_FALSE(state.matches(store));
  // All prefixes are present here, so the udp endpoint alone causes the mismatch.
  state.record(true, {.ServerBypass = {"100.64.0.0/10", "1.2.3.4/32"}},
               {.ServerEndpoints = {{"1.2.3.4", "udp", 443}}}, {});
  EXPECT_FALSE(state.matches(store));
}

TEST(RouterServersTest, RefreshesOnlyWhenTheFileChanged) {
  detail::routerDigest last{};
  int refreshes = 0;
  bool fail = false;
  const auto refresh = [&]() -> base::Status {
    ++refreshes;
    if (fail) return base::Fail(base::Error("refresh failed"));
    return base::Ok();
  };
  EXPECT_TRUE(detail::applyRouterConfigChange("a", last, refresh));  // first read
  EXPECT_TRUE(detail::applyRouterConfigChange("a", last, refresh));
  EXPECT_EQ(refreshes, 1);
  fail = true;
  EXPECT_FALSE(detail::applyRouterConfigChange("b", last, refresh));
  fail = false;
  EXPECT_TRUE(detail::applyRouterConfigChange("b", last, refresh));  // tried again
  // One refresh for "a", one failed and one repeated for "b"; the second read of "a" added none.
  EXPECT_EQ(refreshes, 3);
}

TEST(RouterServersTest, WatchRunsOnlyWithAPathAndARefresh) {
  base::TempDir dir;
  const std::string path = dir.path() + "/config.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(path, "servers: []\n"));
  base::ManualClock clock;
  const base::Context ctx = base::Context::Background(clock);
  detail::teardownLedger ledger;
  detail::workerRegistry registry;
  // Atomic because the worker increments it while the test thread polls it.
  std::atomic<int> refreshes = 0;
  detail::startRouterServerListWatch(ctx, "", [](const base::Context&) { return base::Ok(); },
                                     ledger, registry);
  EXPECT_TRUE(ledger.stepNames().empty());

  base::LogCapture log;
  detail::startRouterServerListWatch(
      ctx, path,
      [&](const base::Context&) -> base::Status {
        // Only the second refresh reports an armed change, so the third can succeed on the same
        // file content.
        if (++refreshes == 2) return base::Fail(confirm::ErrAlreadyArmed);
        return base::Ok();
      },
      ledger, registry);
  EXPECT_THAT(ledger.stepNames(), ElementsAre("stop router server list watch"));
  // Advances one period, then waits (bounded) until the worker has made `want` refreshes.
  auto tick_until = [&](int want) {
    clock.Advance(10s);
    // The wait is bounded at about 1000 times 5 ms, or five seconds, so a stuck worker fails the
    // expectation instead of hanging the test.
    for (int i = 0; i < 1000 && refreshes < want; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(refreshes, want);
  };
  // The job's timer must be pending before the clock moves; otherwise the advance could come
  // before the timer was set and the tick would be missed.
  ASSERT_TRUE(clock.WaitForPending(1));
  tick_until(1);  // the first read refreshes
  ASSERT_TRUE(base::WriteFileAtomic(path, "servers: [x]\n"));
  tick_until(2);  // changed, but a change is armed: not logged
  tick_until(3);  // so the next tick tries again
  EXPECT_TRUE(log.Messages().empty());
  ASSERT_EQ(std::remove(path.c_str()), 0);
  clock.Advance(10s);  // an unreadable file is logged and tried again
  for (int i = 0; i < 1000 && log.Messages().empty(); ++i) std::this_thread::sleep_for(5ms);
  // Unwinding runs the teardown step that stops the watch before the final counts and messages are
  // compared.
  ledger.unwind();
  // Still 3, because a failed read never reaches the refresh.
  EXPECT_EQ(refreshes, 3);
  EXPECT_THAT(log.Messages(),
              ElementsAre(testing::StartsWith("router_server_list_refresh_failed err=")));
}

}  // namespace
}  // namespace trelm::supervisor
