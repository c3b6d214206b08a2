/*
 * Checks router mode with handles that do and do not carry a routing record. InstalledRouting
 * builds the record by hand, and the refresh test pairs it with a store of the same contents, so
 * there the active flag decides whether the two match. The server-list test also starts the watch
 * with the chosen callback and reads the ledger to see whether anything was set up.
 */
#include "supervisor/run/router_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/router/router_servers.h"
#include "supervisor/run/capture_phase.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The handle as the macOS platform opens it and the run completes it: router mode, but no
// router routing record (the platform never supplies one).
tunHandle DarwinRouterHandle() { return {.Name = "utun4", .RouterMode = true}; }

// Both variants record the same bypass and endpoint. Passing false gives a record that exists but
// is not installed, which differs from a handle with no record at all.
std::shared_ptr<routerRoutingState> InstalledRouting(bool active) {
  auto routing = std::make_shared<routerRoutingState>();
  routing->record(active, {.ServerBypass = {"1.2.3.4/32"}},
                  {.ServerEndpoints = {{"1.2.3.4", "tcp", 443}}}, {});
  return routing;
}

TEST(RouterModeRun, TheRouterServersGoIntoTheHandleInRouterModeOnly) {
  config::Config cfg;
  cfg.mode = "router";
  cfg.transports = {"trojan://pw@server.test:443#s"};
  const serverAddrMap addrs = {{"server.test", {*base::ParseAddr("9.9.9.9")}}};
  tunHandle router = DarwinRouterHandle();
  fillRunRouterServers(router, cfg, addrs);
  EXPECT_THAT(router.RouterServers, ElementsAre(ServerEndpoint{"9.9.9.9", "tcp", 443}));

  tunHandle host{.Name = "utun4"};
  fillRunRouterServers(host, cfg, addrs);
  EXPECT_THAT(host.RouterServers, IsEmpty());
}

TEST(RouterModeRun, WithoutARouterRoutingRecordTheServerListWatchDoesNotStart) {
  const routerRefresh refresh = [](const base::Context&) { return base::Ok(); };
  struct Case {
    const char* name;
    tunHandle tun;
    bool no_hijack;
    bool wanted;
  };
  tunHandle with_record = DarwinRouterHandle();
  with_record.Routing = InstalledRouting(true);
  // Only the third row has all three conditions: router mode, a routing record and route changes
  // allowed. The fourth differs from it in no_hijack alone.
  const Case cases[] = {
      {"router mode on this platform", DarwinRouterHandle(), false, false},
      {"host mode", {.Name = "utun4"}, false, false},
      {"router routing supplied", with_record, false, true},
      {"router routing supplied, no hijack", with_record, true, false},
  };
  for (const auto& c : cases) {
    const auto chosen = runRouterRefresh(c.tun, c.no_hijack, refresh);
    EXPECT_EQ(static_cast<bool>(chosen), c.wanted) << c.name;
    teardownLedger ledger;
    workerRegistry workers;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    startRouterServerListWatch(ctx, "/etc/trelm/config.yaml", chosen, ledger, workers);
    // A started watch leaves a stop step in the ledger, so an empty step list shows that the empty
    // callback started nothing.
    const bool started = !ledger.stepNames().empty();
    EXPECT_EQ(started, c.wanted) << c.name;
    cancel();
    ledger.unwind();
  }
}

TEST(RouterModeRun, TheBypassRefreshReportsAChangeWhileRouterRoutingDoesNotMatch) {
  // Holds the same bypass and endpoint that InstalledRouting records, so an active record matches
  // it.
  auto store = std::make_shared<bypassStore>(std::vector<std::string>{"1.2.3.4/32"},
                                             serverAddrMap{},
                                             std::vector<ServerEndpoint>{{"1.2.3.4", "tcp", 443}});
  // Captured by reference, so assigning it later changes what the already wrapped refreshes
  // return. The Result type lets it hold a failure as well.
  base::Result<bool> answer = true;
  const bypassRefresh refresher = [&](const base::Context&, const std::vector<std::string>&) {
    return answer;
  };
  // The change flag, or "error" for a failed refresh.
  const auto report = [](const bypassRefresh& refresh) -> std::string {
    auto changed = refresh(base::Context::Background(), {});
    if (!changed) return "error";
    return *changed ? "changed" : "unchanged";
  };

  // No router routing: the refresher's answer as it is.
  const auto plain = runBypassRefresh(refresher, nullptr, store);
  EXPECT_EQ(report(plain), "changed");
  answer = false;
  EXPECT_EQ(report(plain), "unchanged");

  // Installed routing that matches the store: no change, whatever the refresher says.
  const auto matching = runBypassRefresh(refresher, InstalledRouting(true), store);
  answer = true;
  EXPECT_EQ(report(matching), "unchanged");
  // Routing that is not installed does not match: a change until it is.
  const auto behind = runBypassRefresh(refresher, InstalledRouting(false), store);
  // The refresher now says false, so the reported change can come only from the routing not
  // matching.
  answer = false;
  EXPECT_EQ(report(behind), "changed");
  // A failed refresh is returned unchanged.
  answer = base::Fail(base::Error("re-reading the config: gone"));
  // The error is passed on before the routing is compared; otherwise this routing, which does not
  // match, would turn the failure into a change.
  auto failed = behind(base::Context::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "re-reading the config: gone");
}

TEST(RouterModeRun, TheLANIsReportedTakenOverOnlyWithRouterRoutingInstalled) {
  tunHandle active = DarwinRouterHandle();
  active.Routing = InstalledRouting(true);
  tunHandle inactive = DarwinRouterHandle();
  inactive.Routing = InstalledRouting(false);
  // This handle has no record, so it covers the null check that must come before installed() is
  // called.
  EXPECT_FALSE(routerTakenOver(DarwinRouterHandle()));
  EXPECT_FALSE(routerTakenOver(inactive));
  EXPECT_TRUE(routerTakenOver(active));

  EXPECT_EQ(takeOverMessage(routerTakenOver(DarwinRouterHandle()), true, false),
            "✅ trelm has taken over this machine. Everything goes through the trelm tunnel "
            "except private networks and your own direct rules.");
  EXPECT_EQ(takeOverMessage(true, false, false),
            "✅ trelm has taken over this router and its LAN. Chinese IPs and your own direct "
            "rules go direct; everything else goes through the trelm tunnel.");
}

}  // namespace
}  // namespace trelm::supervisor::detail
