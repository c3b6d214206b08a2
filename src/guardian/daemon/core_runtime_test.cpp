/*
 * Checks the folding on reports built by hand, and the fetch against a real HTTP server on a Unix
 * socket. Rule lists are compared as whole vectors, so a missed merge, a source that slips through
 * or a changed order fails the same assertion. The socket test pairs a slow answer with a short
 * deadline and measures the time taken, then tries a socket that does not exist.
 */
#include "guardian/daemon/core_runtime.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_server.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using guardianapi::FailingRule;
using guardianapi::RuleHit;

// Failures default to zero because the hits ignore them; the test of failing rules is the one that
// passes them.
stats::RuleOutcome Outcome(std::string source, std::string rule, std::int64_t attempts,
                           std::int64_t failures = 0) {
  return {.Source = std::move(source), .Rule = std::move(rule), .Attempts = attempts, .Failures = failures};
}

TEST(CoreRuntimeTest, UserRuleHitsSumRunsAndHistoryInFirstSeenOrder) {
  struct Case {
    std::string name;
    std::vector<stats::RuleOutcome> run;
    std::optional<stats::RuleHistorySnapshot> history;
    std::vector<RuleHit> want;
    bool want_usable;
  };
  // In the second case one of four outcomes survives: two have sources that are not user rules,
  // and the user_direct one has an empty pattern. In the third, a.com has 1 attempt in the run and
  // 10 in the history, which must give Attempts 1 and Total 10, not a sum of 11.
  const std::vector<Case> cases = {
      {"one rule in two outcome records is one hit",
       {Outcome("user_proxy", "example.com", 3), Outcome("user_proxy_ip", "example.com", 4)},
       std::nullopt,
       {{.Kind = "proxy", .Rule = "example.com", .Attempts = 7}},
       false},
      {"shared, China-list and unnamed outcomes are left out",
       {Outcome("shared_proxy", "a.com", 1), Outcome("china_domain", "b.cn", 2), Outcome("user_direct", "", 5),
        Outcome("user_direct_ip", "10.0.0.0/8", 2)},
       std::nullopt,
       {{.Kind = "direct", .Rule = "10.0.0.0/8", .Attempts = 2}},
       false},
      {"a rule only in the history has its total and no attempts",
       {Outcome("user_proxy", "a.com", 1)},
       stats::RuleHistorySnapshot{.Rules = {Outcome("user_proxy", "a.com", 10), Outcome("user_direct", "b.com", 6)}},
       {{.Kind = "proxy", .Rule = "a.com", .Attempts = 1, .Total = 10},
        {.Kind = "direct", .Rule = "b.com", .Attempts = 0, .Total = 6}},
       true},
      {"an overflowed history gives no totals",
       {Outcome("user_proxy", "a.com", 1)},
       stats::RuleHistorySnapshot{.Rules = {Outcome("user_proxy", "a.com", 10)}, .Overflowed = true},
       {{.Kind = "proxy", .Rule = "a.com", .Attempts = 1}},
       false},
      {"a history with a skip reason gives no totals",
       {},
       stats::RuleHistorySnapshot{.Rules = {Outcome("user_proxy", "a.com", 10)}, .SkipReason = "unreadable"},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stats::Report report;
    report.Rules = c.run;
    report.RuleHistory = c.history;
    EXPECT_EQ(RuleHitsFrom(report), c.want);
    // Checked beside the hits because a missing history and an overflowed one leave the same hits;
    // neither adds a total.
    EXPECT_EQ(CoreRuntimeFrom(report, std::nullopt).RuleHistoryUsable, c.want_usable);
  }
}

TEST(CoreRuntimeTest, OnlyFailingUserRulesAreListedInTheReportsOrder) {
  stats::Report report;
  report.Rules = {Outcome("user_proxy", "a.com", 10, 6), Outcome("shared_proxy", "s.com", 20, 20),
                  Outcome("user_direct_ip", "10.0.0.0/8", 8, 8), Outcome("user_proxy", "ok.com", 100, 4)};
  EXPECT_EQ(FailingRulesFrom(report),
            (std::vector<FailingRule>{{.Kind = "direct", .Rule = "10.0.0.0/8", .Attempts = 8, .Failures = 8},
                                      {.Kind = "proxy", .Rule = "a.com", .Attempts = 10, .Failures = 6}}));
}

TEST(CoreRuntimeTest, TheRecordTakesTheReportTheRuntimeStateAndTheFirstUsableWarnings) {
  stats::Report report;
  report.TunnelHealthy = true;
  report.LatencyMS = 42;
  report.Proxy = 3;
  report.Direct = 2;
  report.Server = "hk";
  // The first bypassing warning is empty and must be passed over for the second. Either settling
  // warning would do, so the first one's 4 is taken, neither replaced by 9 nor added up to 13.
  report.Warnings = {
      {.Name = "connections_bypassing_trelm", .Apps = {}, .AppDetails = {}},
      {.Name = "connections_bypassing_trelm",
       .Apps = {"Safari"},
       .AppDetails = {{.Name = "Safari", .Connections = 2, .UID = 501}}},
      {.Name = "connections_settling_outside_trelm", .Count = 4},
      {.Name = "connections_settling_outside_trelm", .Count = 9},
  };
  // Without a runtime state its fields keep their defaults, while those from the report are filled
  // all the same.
  const auto without_runtime = CoreRuntimeFrom(report, std::nullopt);
  EXPECT_TRUE(without_runtime.Reachable);
  EXPECT_FALSE(without_runtime.RoutesInstalled);
  EXPECT_EQ(without_runtime.DNSUpstream, "");
  EXPECT_EQ(without_runtime.BypassingApps, std::vector<std::string>{"Safari"});
  ASSERT_EQ(without_runtime.BypassingAppDetails.size(), 1u);
  EXPECT_EQ(without_runtime.BypassingAppDetails[0].UID, 501);
  EXPECT_EQ(without_runtime.SettlingConnections, 4);
  EXPECT_EQ(without_runtime.ProxyConns, 3);

  const auto with_runtime = CoreRuntimeFrom(
      report, coreapi::RuntimeState{.DNSListening = true, .RoutesInstalled = true, .UDPRequired = true,
                                    .UDPReady = true, .DNSUpstream = " 192.168.1.1:53 "});
  EXPECT_TRUE(with_runtime.RoutesInstalled && with_runtime.DNSListening && with_runtime.UDPRequired &&
              with_runtime.UDPReady);
  // The upstream went in with spaces around it and a port; the label has neither.
  EXPECT_EQ(with_runtime.DNSUpstream, "192.168.1.1 (your router)");
}

// The Core's control socket, slow to give its runtime state.
TEST(CoreRuntimeTest, ASlowRuntimeReadIsBoundByTheCallersDeadline) {
  base::TempDir dir;
  const std::string socket = dir.Join("core.sock");
  auto server = base::http::Server::ListenUnix(socket);
  ASSERT_TRUE(server);
  (*server)->Serve(base::Context::Background(), [](const base::Context& ctx, const base::http::Request& r) {
    // The report is answered at once. Other paths wait up to 10 s, longer than both the caller's 1
    // s and the read's own 3 s, so a deadline has to end the runtime read.
    if (r.path == "/v0/status") return base::http::JsonResponse(200, R"({"tunnel_healthy":true,"server":"hk"})");
    ctx.Wait(10s);
    return base::http::JsonResponse(200, R"({"routes_installed":true})");
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  const auto began = std::chrono::steady_clock::now();
  auto core = FetchCoreRuntime(ctx, socket);
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  ASSERT_TRUE(core) << core.error().message();
  // The report arrived before the deadline passed, so its fields stand although the runtime read
  // was cut off.
  EXPECT_TRUE(core->Reachable);
  EXPECT_TRUE(core->TunnelHealthy);
  EXPECT_FALSE(core->RoutesInstalled);
  // The bound lies between the two limits: half a second of slack over 1 s, yet a read that ran
  // for its full 3 s would fail.
  EXPECT_LT(took, 1500ms) << "within the caller's 1 s, not the runtime read's own 3 s";
  (*server)->Close();

  // With no socket there is no report, so the result is an error and not a record with Reachable
  // false.
  auto gone = FetchCoreRuntime(base::Context::Background(), dir.Join("missing.sock"));
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace trelm::guardian
