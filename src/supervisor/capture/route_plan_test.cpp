#include "supervisor/capture/route_plan.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "supervisor/capture/fake_routes.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;
using Args = std::vector<std::string>;

// The planned routes as one line each: add | adopt | del | flags.
std::vector<std::string> Lines(const std::vector<darwinRouteSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) {
    std::string flags;
    if (s.optional) flags += "optional ";
    if (s.replace) flags += "replace ";
    if (s.keepExisting) flags += "keep ";
    if (s.keepDirect) flags += "direct ";
    out.push_back(base::JoinStrings(s.add, " ") + " | " + base::JoinStrings(s.adopt, " ") +
                  " | " + base::JoinStrings(s.del, " ") + " | " +
                  std::string(base::TrimSpace(flags)));
  }
  return out;
}

TEST(RoutePlanTest, PlansTheCaptureInOrder) {
  struct Case {
    std::string name;
    darwinPlanInput input;
    std::vector<std::string> want;
  };
  const std::string kPrivate =
      "-n add -net 10.0.0.0/8 192.168.1.1 |  | -n delete -net 10.0.0.0/8 | keep";
  const std::vector<Case> cases = {
      {"scoped default, server, no IPv6",
       {.tunName = "utun5", .gw = "192.168.1.1", .physicalDev = " en0 ",
        .serverBypass = {"1.2.3.4/32"}},
       {"-n add -ifscope en0 default 192.168.1.1 |  | -n delete -ifscope en0 default | optional",
        kPrivate,
        "-n add -net 172.16.0.0/12 192.168.1.1 |  | -n delete -net 172.16.0.0/12 | keep",
        "-n add -net 192.168.0.0/16 192.168.1.1 |  | -n delete -net 192.168.0.0/16 | keep",
        "-n add -net 1.2.3.4/32 192.168.1.1 |  | -n delete -net 1.2.3.4/32 | replace",
        "-n add -net 0.0.0.0/1 -interface utun5 |  | -n delete -net 0.0.0.0/1 | ",
        "-n add -net 128.0.0.0/1 -interface utun5 |  | -n delete -net 128.0.0.0/1 | "}},
      {"no device, handed-off server, user bypass, IPv6 blocked",
       {.tunName = "utun2", .gw = "10.1.0.1", .physicalDev = "",
        .directCIDRs = {"10.0.0.0/8"},
        .serverBypass = {"1.2.3.4/32", "5.6.7.8/32"}, .userBypass = {"203.0.113.0/24"},
        .blockV6 = true, .handoffBypasses = {"5.6.7.8/32"}},
       {"-n add -net 10.0.0.0/8 10.1.0.1 |  | -n delete -net 10.0.0.0/8 | keep",
        "-n add -net 1.2.3.4/32 10.1.0.1 |  | -n delete -net 1.2.3.4/32 | replace",
        "-n add -net 5.6.7.8/32 10.1.0.1 | -n change -net 5.6.7.8/32 10.1.0.1 | "
        "-n delete -net 5.6.7.8/32 | ",
        "-n add -net 203.0.113.0/24 10.1.0.1 |  | -n delete -net 203.0.113.0/24 | replace direct",
        "-n add -net 0.0.0.0/1 -interface utun2 |  | -n delete -net 0.0.0.0/1 | ",
        "-n add -net 128.0.0.0/1 -interface utun2 |  | -n delete -net 128.0.0.0/1 | ",
        "-n add -inet6 -net ::/1 ::1 -reject |  | -n delete -inet6 -net ::/1 | replace",
        "-n add -inet6 -net 8000::/1 ::1 -reject |  | -n delete -inet6 -net 8000::/1 | replace"}},
      {"gateway of spaces: no scoped default; IPv6 bypass through the IPv6 gateway",
       {.tunName = "utun3", .gw = "  ", .physicalDev = "en0", .directCIDRs = {},
        .serverBypass = {"2001:db8::5/128"}, .userBypass = {"2001:db8:1::/48"},
        .gateway6 = "fe80::1%en0"},
       {"-n add -inet6 -net 2001:db8::5/128 fe80::1%en0 |  | "
        "-n delete -inet6 -net 2001:db8::5/128 | optional replace",
        "-n add -inet6 -net 2001:db8:1::/48 fe80::1%en0 |  | "
        "-n delete -inet6 -net 2001:db8:1::/48 | optional replace direct",
        "-n add -net 0.0.0.0/1 -interface utun3 |  | -n delete -net 0.0.0.0/1 | ",
        "-n add -net 128.0.0.0/1 -interface utun3 |  | -n delete -net 128.0.0.0/1 | "}},
      {"a private prefix handed to an egress goes into the utun, more specific than its range",
       {.tunName = "utun4", .gw = "10.1.0.1", .directCIDRs = {"10.0.0.0/8"},
        .egressCaptures = {"10.99.0.0/16"}},
       {"-n add -net 10.0.0.0/8 10.1.0.1 |  | -n delete -net 10.0.0.0/8 | keep",
        "-n add -net 10.99.0.0/16 -interface utun4 |  | -n delete -net 10.99.0.0/16 | replace",
        "-n add -net 0.0.0.0/1 -interface utun4 |  | -n delete -net 0.0.0.0/1 | ",
        "-n add -net 128.0.0.0/1 -interface utun4 |  | -n delete -net 128.0.0.0/1 | "}},
      {"IPv6 bypass without an IPv6 gateway is left out",
       {.tunName = "utun3", .gw = "10.1.0.1", .directCIDRs = {},
        .serverBypass = {"2001:db8::5/128", "1.2.3.4/32"}},
       {"-n add -net 1.2.3.4/32 10.1.0.1 |  | -n delete -net 1.2.3.4/32 | replace",
        "-n add -net 0.0.0.0/1 -interface utun3 |  | -n delete -net 0.0.0.0/1 | ",
        "-n add -net 128.0.0.0/1 -interface utun3 |  | -n delete -net 128.0.0.0/1 | "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(darwinRouteSpecsWithHandoff(c.input)), c.want);
  }
  // Without the hand-off the same server is replaced, not adopted.
  const auto plain = darwinRouteSpecs(cases[1].input);
  EXPECT_TRUE(plain[2].adopt.empty());
  EXPECT_TRUE(plain[2].replace);
}

// Only egress prefixes inside a private range need a route of their own; the halves take the
// others. Each comes once, canonical.
TEST(RoutePlanTest, EgressCapturesAreThePrivateEgressPrefixes) {
  EXPECT_THAT(egressCapturesWithin({"10.99.1.7/16", " 192.168.8.0/24", "10.99.0.0/16", "93.184.216.34/32",
                                    "172.32.0.0/16", "10.0.0.0/7", "fd00::/8", "not a prefix"}),
              ElementsAre("10.99.0.0/16", "192.168.8.0/24"));
}

TEST(RoutePlanTest, ReadsTheHandoff) {
  const std::map<std::string, std::vector<std::string>> cases = {
      {"", {}},
      {"1.2.3.4/32", {"1.2.3.4/32"}},
      {"1.2.3.4/32,1.2.3.4/32", {"1.2.3.4/32"}},
      {"5.6.7.8/32,1.2.3.4/32,5.6.7.8/32", {"5.6.7.8/32", "1.2.3.4/32"}},
      {"1.2.3.4/32, 5.6.7.8/32", {}},
      {"1.2.3.0/24", {}},
      {"1.2.3.4/32,", {}},
      {"::ffff:1.2.3.4/128", {}},
      {"2001:db8::1/128", {}},
      {"1.2.3.4", {}},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(parseGuardianBypassHandoff(value), want) << value;
  }
}

class RouteApplyTest : public testing::Test {
 protected:
  routeInstallContext Context() {
    return {.run = routes_.Runner(),
            .direct = [this](const std::string& cidr, bool) { return direct_.contains(cidr); },
            .record = &record_,
            .ledger = &ledger_};
  }
  std::vector<std::string> Recorded() {
    std::vector<std::string> out;
    for (const auto& del : record_.routes()) out.push_back(base::JoinStrings(del, " "));
    return out;
  }

  base::TempDir dir_;
  bypassLedger ledger_{dir_.path() + "/bypass-routes.json"};
  captureRouteRecord record_{dir_.path() + "/capture-routes.json"};
  FakeRoutes routes_;
  std::set<std::string> direct_;  // destinations whose existing route counts as direct
  base::LogCapture log_;
};

TEST_F(RouteApplyTest, AppliesThenTearsDownOnlyWhatItInstalled) {
  routes_.table["10.0.0.0/8"] = "10.9.9.9";     // the user's own route
  routes_.table["5.6.7.8/32"] = "172.31.0.1";   // handed off by the Guardian
  const auto specs = darwinRouteSpecsWithHandoff(
      {.tunName = "utun5", .gw = "192.168.1.1", .physicalDev = "en0",
       .serverBypass = {"1.2.3.4/32", "5.6.7.8/32"}, .handoffBypasses = {"5.6.7.8/32"}});
  routes_.fail["-n add -ifscope en0 default 192.168.1.1"] = "route: bad address: en0";
  ledger_.add({"1.2.3.4/32", "5.6.7.8/32"});

  auto applied = applyDarwinRouteSpecs(specs, Context());
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  // Scoped default skipped, 10/8 kept as it was, both halves and both servers recorded.
  ASSERT_EQ(applied.done.size(), 6u);
  EXPECT_EQ(routes_.table["10.0.0.0/8"], "10.9.9.9");
  EXPECT_EQ(routes_.table["5.6.7.8/32"], "192.168.1.1");
  EXPECT_TRUE(applied.done[3].adopted);
  // The routes before the halves go in together, so they are recorded in any order.
  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(recorded.begin(), recorded.begin() + 4),
              testing::UnorderedElementsAre(
                  "-n delete -net 172.16.0.0/12", "-n delete -net 192.168.0.0/16",
                  "-n delete -net 1.2.3.4/32", "-n delete -net 5.6.7.8/32"));
  EXPECT_THAT(std::vector<std::string>(recorded.begin() + 4, recorded.end()),
              ElementsAre("-n delete -net 0.0.0.0/1", "-n delete -net 128.0.0.0/1"));
  EXPECT_THAT(log_.Messages(),
              testing::UnorderedElementsAre(testing::StartsWith("an optional route was not installed (skipped; "
                                              "protection is unaffected): route -n add -ifscope "
                                              "en0 default 192.168.1.1: route -n add"),
                          "a route already exists and is left as it is: route -n add -net "
                          "10.0.0.0/8 192.168.1.1"));

  routes_.calls.clear();
  teardownDarwinRoutes(record_, ledger_, routes_.Runner());
  // The capture halves go first, in reverse order; the routes they covered after them (in
  // any order), each deleted once: the ledger's entries were deleted with them.
  ASSERT_EQ(routes_.calls.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(routes_.calls.begin(), routes_.calls.begin() + 2),
              ElementsAre("-n delete -net 128.0.0.0/1", "-n delete -net 0.0.0.0/1"));
  EXPECT_THAT(std::vector<std::string>(routes_.calls.begin() + 2, routes_.calls.end()),
              testing::UnorderedElementsAre("-n delete -net 5.6.7.8/32",
                                            "-n delete -net 1.2.3.4/32",
                                            "-n delete -net 192.168.0.0/16",
                                            "-n delete -net 172.16.0.0/12"));
  EXPECT_THAT(routes_.table, ElementsAre(std::pair<const std::string, std::string>(
                                 "10.0.0.0/8", "10.9.9.9")));
  EXPECT_TRUE(ledger_.load().empty());
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(RouteApplyTest, StopsAtTheFirstRequiredFailure) {
  routes_.table["0.0.0.0/1"] = "utun1";
  const auto specs = darwinRouteSpecs(
      {.tunName = "utun5", .gw = "192.168.1.1", .directCIDRs = {}, .serverBypass = {"1.2.3.4/32"}});
  auto applied = applyDarwinRouteSpecs(specs, Context());
  ASSERT_FALSE(applied.status);
  EXPECT_THAT(applied.status.error().message(),
              testing::StartsWith("route -n add -net 0.0.0.0/1 -interface utun5: route -n add"));
  EXPECT_TRUE(base::Is(applied.status.error(), hostnet::ErrDarwinRouteExists));
  ASSERT_EQ(applied.done.size(), 1u);
  EXPECT_EQ(applied.done[0].add[3], "1.2.3.4/32");
  // Nothing was in the way of the bypass route, so it took one command.
  EXPECT_EQ(routes_.calls.front(), "-n add -net 1.2.3.4/32 192.168.1.1");
  // The half that was there is not the capture's.
  EXPECT_THAT(Recorded(), ElementsAre("-n delete -net 1.2.3.4/32"));
}

TEST_F(RouteApplyTest, AManyEntryPlanGoesInWithTheHalvesLastAndComesOutWithThemFirst) {
  std::vector<std::string> bypass;
  for (int i = 0; i < 300; ++i) {
    bypass.push_back(fmt::format("203.0.{}.{}/32", i / 250, i % 250));
  }
  routes_.table["203.0.0.7/32"] = "10.9.9.9";  // left by an earlier run: replaced
  const auto specs = darwinRouteSpecs({.tunName = "utun5", .gw = "192.168.1.1",
                                       .directCIDRs = {}, .userBypass = bypass});
  ledger_.add(bypass);
  auto applied = applyDarwinRouteSpecs(specs, Context());
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  ASSERT_EQ(applied.done.size(), bypass.size() + 2);
  for (std::size_t i = 0; i < bypass.size(); ++i) EXPECT_EQ(applied.done[i].add[3], bypass[i]);
  EXPECT_EQ(routes_.table["203.0.0.7/32"], "192.168.1.1");
  // Each command is a process: one add per route, and a delete and a second add only for
  // the route that was there already.
  EXPECT_EQ(routes_.calls.size(), bypass.size() + 2 + 2);
  EXPECT_THAT(std::vector<std::string>(routes_.calls.end() - 2, routes_.calls.end()),
              ElementsAre("-n add -net 0.0.0.0/1 -interface utun5",
                          "-n add -net 128.0.0.0/1 -interface utun5"));
  // Every route is recorded, those of the parallel batch in any order, the halves last.
  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), bypass.size() + 2);
  EXPECT_THAT(std::vector<std::string>(recorded.end() - 2, recorded.end()),
              ElementsAre("-n delete -net 0.0.0.0/1", "-n delete -net 128.0.0.0/1"));
  EXPECT_EQ(std::set<std::string>(recorded.begin(), recorded.end()).size(), recorded.size());

  routes_.calls.clear();
  teardownDarwinRoutes(record_, ledger_, routes_.Runner());
  EXPECT_THAT(std::vector<std::string>(routes_.calls.begin(), routes_.calls.begin() + 2),
              ElementsAre("-n delete -net 128.0.0.0/1", "-n delete -net 0.0.0.0/1"));
  EXPECT_EQ(routes_.calls.size(), bypass.size() + 2);
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(ledger_.load().empty());
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(RouteApplyTest, AnEndedStopInstallsNothingMoreAndGivesItsError) {
  const auto specs = darwinRouteSpecs(
      {.tunName = "utun5", .gw = "192.168.1.1", .directCIDRs = {}, .serverBypass = {"1.2.3.4/32"}});
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto applied = applyDarwinRouteSpecs(specs, Context(), stop);
  ASSERT_FALSE(applied.status);
  EXPECT_TRUE(base::Is(applied.status.error(), base::ErrCanceled));
  EXPECT_TRUE(applied.done.empty());
  EXPECT_TRUE(routes_.calls.empty());
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(RouteApplyTest, TheFirstFailureInPlanOrderIsReportedAndTheRestIsKept) {
  std::vector<std::string> bypass;
  for (int i = 0; i < 40; ++i) bypass.push_back(fmt::format("198.18.0.{}/32", i));
  routes_.fail["-n add -net 198.18.0.30/32 192.168.1.1"] = "route: bad address";
  routes_.fail["-n add -net 198.18.0.31/32 192.168.1.1"] = "route: bad address";
  const auto specs = darwinRouteSpecs({.tunName = "utun5", .gw = "192.168.1.1",
                                       .directCIDRs = {}, .userBypass = bypass});
  auto applied = applyDarwinRouteSpecs(specs, Context());
  ASSERT_FALSE(applied.status);
  EXPECT_THAT(applied.status.error().message(),
              testing::StartsWith("route -n add -net 198.18.0.30/32 192.168.1.1: "));
  EXPECT_FALSE(routes_.table.contains("0.0.0.0/1")) << "no half after a failure";
  // What was installed is what `done` and the record say, and nothing never installed is
  // recorded, so a teardown removes all of it.
  EXPECT_EQ(applied.done.size(), routes_.table.size());
  std::set<std::string> installed;
  for (const auto& [destination, gateway] : routes_.table) {
    installed.insert("-n delete -net " + destination);
  }
  const auto recorded = Recorded();
  EXPECT_EQ(std::set<std::string>(recorded.begin(), recorded.end()), installed);
  EXPECT_EQ(recorded.size(), installed.size());
  teardownDarwinRoutes(record_, ledger_, routes_.Runner());
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(Recorded().empty());
}

// A user entry naming the LAN's own prefix must never cost the LAN its route: the existing
// direct route stays as it is and is neither recorded nor torn down. An entry whose route
// goes elsewhere is still replaced.
TEST_F(RouteApplyTest, UserBypassKeepsAnExistingDirectRoute) {
  routes_.table["192.168.1.0/24"] = "link#4";     // the LAN's connected prefix
  routes_.table["203.0.113.0/24"] = "utun9";      // some other tunnel's route
  routes_.table["2001:db8:1::/64"] = "link#4";    // the LAN's IPv6 prefix
  direct_ = {"192.168.1.0/24", "2001:db8:1::/64"};
  const std::vector<std::string> user = {"192.168.1.0/24", "203.0.113.0/24", "2001:db8:1::/64"};
  ledger_.add(user);
  const auto specs = darwinRouteSpecs({.tunName = "utun5", .gw = "192.168.1.1",
                                       .directCIDRs = {}, .userBypass = user,
                                       .gateway6 = "fe80::1%en0"});
  auto applied = applyDarwinRouteSpecs(specs, Context());
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  EXPECT_EQ(routes_.table["192.168.1.0/24"], "link#4");
  EXPECT_EQ(routes_.table["2001:db8:1::/64"], "link#4");
  EXPECT_EQ(routes_.table["203.0.113.0/24"], "192.168.1.1");
  EXPECT_THAT(routes_.calls, testing::Not(testing::Contains("-n delete -net 192.168.1.0/24")));
  EXPECT_THAT(ledger_.load(), ElementsAre("203.0.113.0/24"));
  EXPECT_THAT(Recorded(), ElementsAre("-n delete -net 203.0.113.0/24", "-n delete -net 0.0.0.0/1",
                                      "-n delete -net 128.0.0.0/1"));
  EXPECT_THAT(log_.Messages(),
              testing::Contains("a route already exists and is left as it is: route -n add -net "
                                "192.168.1.0/24 192.168.1.1"));

  // A re-capture leaves it alone too, and so does the stop.
  ASSERT_TRUE(reinstallDarwinRoutes(specs, ledger_, user, routes_.Runner(), Context()));
  EXPECT_EQ(routes_.table["192.168.1.0/24"], "link#4");
  EXPECT_THAT(ledger_.load(), ElementsAre("203.0.113.0/24"));
  teardownDarwinRoutes(record_, ledger_, routes_.Runner());
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{
                               {"192.168.1.0/24", "link#4"}, {"2001:db8:1::/64", "link#4"}}));
}

// Every re-capture updates the capture record, and the stop restores from it: a route the
// user had before the first capture is never taken over, and a route only a re-capture
// installed is still removed at the stop.
TEST_F(RouteApplyTest, ReinstallKeepsTheRecordAndTheUsersRoutes) {
  routes_.table["10.0.0.0/8"] = "10.9.9.9";  // the user's own route
  const darwinPlanInput first{.tunName = "utun5", .gw = "192.168.1.1", .physicalDev = "en0",
                              .directCIDRs = {"10.0.0.0/8", "172.16.0.0/12"},
                              .serverBypass = {"1.2.3.4/32", "9.9.9.9/32"}};
  ledger_.add({"1.2.3.4/32", "9.9.9.9/32"});
  ASSERT_TRUE(applyDarwinRouteSpecs(darwinRouteSpecs(first), Context()).status);
  routes_.fail["-n add -ifscope en0 default 192.168.1.1"] = "route: bad address: en0";

  darwinPlanInput next = first;
  next.serverBypass = {"1.2.3.4/32"};
  next.blockV6 = true;
  const auto specs = darwinRouteSpecs(next);
  std::mutex quiet_mu;
  std::vector<std::string> quiet_calls;
  const routeRunner quiet = [&](const Args& args) {
    {
      std::lock_guard lock(quiet_mu);
      quiet_calls.push_back(base::JoinStrings(args, " "));
    }
    (void)routes_.Runner()(args);
    return base::Ok();
  };
  routes_.calls.clear();
  auto status = reinstallDarwinRoutes(specs, ledger_, {"1.2.3.4/32"}, quiet, Context());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(routes_.table.contains("9.9.9.9/32"));
  EXPECT_FALSE(routes_.table.contains("en0"));
  EXPECT_EQ(routes_.table["10.0.0.0/8"], "10.9.9.9");
  EXPECT_EQ(routes_.table["0.0.0.0/1"], "utun5");
  EXPECT_EQ(routes_.table["128.0.0.0/1"], "utun5");
  EXPECT_EQ(routes_.table["::/1"], "-reject");
  EXPECT_EQ(ledger_.load(), (std::vector<std::string>{"1.2.3.4/32"}));
  // Only the capture's own routes are deleted and added again, the halves are changed in
  // place (never deleted, never absent), and the optional scoped default that failed leaves
  // the record.
  // The routes before the halves are deleted together; the one no longer planned after.
  ASSERT_EQ(quiet_calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(quiet_calls.begin(), quiet_calls.begin() + 3),
              testing::UnorderedElementsAre("-n delete -ifscope en0 default",
                                            "-n delete -net 172.16.0.0/12",
                                            "-n delete -net 1.2.3.4/32"));
  EXPECT_EQ(quiet_calls.back(), "-n delete -net 9.9.9.9/32");
  EXPECT_THAT(routes_.calls, testing::IsSupersetOf({"-n change -net 0.0.0.0/1 -interface utun5",
                                                    "-n change -net 128.0.0.0/1 -interface utun5"}));
  for (const auto& call : routes_.calls) {
    EXPECT_THAT(call, testing::Not(testing::HasSubstr(" add -net 0.0.0.0/1")));
    EXPECT_THAT(call, testing::Not(testing::HasSubstr(" add -net 128.0.0.0/1")));
    EXPECT_THAT(call, testing::Not(testing::HasSubstr("delete -net 0.0.0.0/1")));
    EXPECT_THAT(call, testing::Not(testing::HasSubstr("delete -net 128.0.0.0/1")));
  }
  // The first capture put the routes before the halves in together, in any order; the IPv6
  // halves this re-capture added are the capture's own from now on.
  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(recorded.begin(), recorded.begin() + 2),
              testing::UnorderedElementsAre("-n delete -net 172.16.0.0/12",
                                            "-n delete -net 1.2.3.4/32"));
  EXPECT_THAT(std::vector<std::string>(recorded.begin() + 2, recorded.end()),
              ElementsAre("-n delete -net 0.0.0.0/1", "-n delete -net 128.0.0.0/1",
                          "-n delete -inet6 -net ::/1", "-n delete -inet6 -net 8000::/1"));

  teardownDarwinRoutes(record_, ledger_, routes_.Runner());
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{{"10.0.0.0/8", "10.9.9.9"}}));

  // A required route that fails ends the reinstall at once; a half whose change failed is
  // still there and still the capture's to remove.
  ASSERT_TRUE(applyDarwinRouteSpecs(darwinRouteSpecs(first), Context()).status);
  routes_.fail["-n change -net 0.0.0.0/1 -interface utun5"] = "route: writing to routing "
                                                              "socket: Network is unreachable";
  routes_.calls.clear();
  status = reinstallDarwinRoutes(specs, ledger_, {"1.2.3.4/32"}, quiet, Context());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              testing::StartsWith("route -n add -net 0.0.0.0/1 -interface utun5: route -n "
                                  "change -net 0.0.0.0/1 -interface utun5: "));
  EXPECT_EQ(routes_.calls.back(), "-n change -net 0.0.0.0/1 -interface utun5");
  EXPECT_EQ(routes_.table["0.0.0.0/1"], "utun5");
  EXPECT_THAT(Recorded(), testing::Contains("-n delete -net 0.0.0.0/1"));
}

// A stop that begins during a re-capture ends it before its next route.
TEST_F(RouteApplyTest, AReinstallGivesUpBeforeTheNextRouteOnceAbandoned) {
  const auto specs = darwinRouteSpecs({.tunName = "utun5", .gw = "192.168.1.1",
                                       .directCIDRs = {"10.0.0.0/8"},
                                       .serverBypass = {"1.2.3.4/32"}});
  std::atomic<bool> stopping{false};
  routeInstallContext context = Context();
  context.run = [&](const Args& args) {
    auto ran = routes_.Runner()(args);
    if (base::JoinStrings(args, " ") == "-n add -net 1.2.3.4/32 192.168.1.1") stopping = true;
    return ran;
  };
  auto status = reinstallDarwinRoutes(specs, ledger_, {"1.2.3.4/32"}, context.run, context,
                                      [&] { return stopping.load(); });
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrRecaptureAbandoned));
  EXPECT_THAT(routes_.calls, testing::Contains("-n add -net 1.2.3.4/32 192.168.1.1"));
  EXPECT_FALSE(routes_.table.contains("0.0.0.0/1"));
  EXPECT_FALSE(routes_.table.contains("128.0.0.0/1"));
}

// A re-capture of a long list changes its routes several at a time, the capture halves
// alone after all of them; a failure reports the first failed route in plan order and
// changes no half; a stop during it starts no further route.
TEST_F(RouteApplyTest, AReCaptureOfALongListRunsSeveralAtATimeWithTheHalvesLast) {
  std::vector<std::string> bypass;
  for (int i = 0; i < 200; ++i) bypass.push_back(fmt::format("198.18.{}.{}/32", i / 250, i % 250));
  const auto specs = darwinRouteSpecs({.tunName = "utun5", .gw = "192.168.1.1",
                                       .directCIDRs = {}, .userBypass = bypass});
  ledger_.add(bypass);
  ASSERT_TRUE(applyDarwinRouteSpecs(specs, Context()).status);

  InFlightGate gate(kConcurrentRouteCommands, "198.18.");
  routeInstallContext context = Context();
  context.run = gate.Wrap(routes_.Runner());
  routes_.calls.clear();
  auto status = reinstallDarwinRoutes(specs, ledger_, bypass, context.run, context);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(gate.reached());
  EXPECT_LE(gate.most(), kConcurrentRouteCommands);
  ASSERT_EQ(routes_.calls.size(), 2 * bypass.size() + 2);
  EXPECT_THAT(std::vector<std::string>(routes_.calls.end() - 2, routes_.calls.end()),
              ElementsAre("-n change -net 0.0.0.0/1 -interface utun5",
                          "-n change -net 128.0.0.0/1 -interface utun5"));
  EXPECT_EQ(Recorded().size(), bypass.size() + 2);

  routes_.fail["-n add -net 198.18.0.150/32 192.168.1.1"] = "route: bad address";
  routes_.fail["-n add -net 198.18.0.151/32 192.168.1.1"] = "route: bad address";
  routes_.calls.clear();
  status = reinstallDarwinRoutes(specs, ledger_, bypass, context.run, context);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              testing::StartsWith("route -n add -net 198.18.0.150/32 192.168.1.1: "));
  EXPECT_THAT(routes_.calls, testing::Not(testing::Contains(testing::HasSubstr(" change "))));
  // A bypass route whose add failed is no longer the capture's; every other one still is.
  const auto recorded = Recorded();
  EXPECT_THAT(recorded, testing::Not(testing::Contains("-n delete -net 198.18.0.150/32")));
  for (const auto& [destination, gateway] : routes_.table) {
    EXPECT_THAT(recorded, testing::Contains("-n delete -net " + destination));
  }
  routes_.fail.clear();

  std::atomic<int> started{0};
  context.run = [&](const Args& args) {
    ++started;
    return routes_.Runner()(args);
  };
  routes_.calls.clear();
  status = reinstallDarwinRoutes(specs, ledger_, bypass, context.run, context,
                                 [&] { return started.load() >= 20; });
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrRecaptureAbandoned));
  // Each worker finishes the route it is on (a delete and an add) and starts no other.
  EXPECT_LE(routes_.calls.size(), 20 + 2 * kConcurrentRouteCommands);
  EXPECT_THAT(routes_.calls, testing::Not(testing::Contains(testing::HasSubstr(" change "))));
}

// The stop and the clean-up at start delete a long list several at a time, the capture
// halves first.
TEST_F(RouteApplyTest, ALongListComesOutSeveralAtATime) {
  std::vector<std::string> bypass;
  for (int i = 0; i < 100; ++i) bypass.push_back(fmt::format("198.18.0.{}/32", i));
  const auto specs = darwinRouteSpecs({.tunName = "utun5", .gw = "192.168.1.1",
                                       .directCIDRs = {}, .userBypass = bypass});
  ledger_.add(bypass);
  ASSERT_TRUE(applyDarwinRouteSpecs(specs, Context()).status);
  InFlightGate gate(kConcurrentRouteCommands, "198.18.");
  routes_.calls.clear();
  teardownDarwinRoutes(record_, ledger_, gate.Wrap(routes_.Runner()));
  EXPECT_TRUE(gate.reached());
  EXPECT_LE(gate.most(), kConcurrentRouteCommands);
  EXPECT_THAT(std::vector<std::string>(routes_.calls.begin(), routes_.calls.begin() + 2),
              ElementsAre("-n delete -net 128.0.0.0/1", "-n delete -net 0.0.0.0/1"));
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(Recorded().empty());

  // Bypass routes recorded but no longer wanted.
  for (const auto& cidr : bypass) routes_.table[cidr] = "192.168.1.1";
  ledger_.add(bypass);
  InFlightGate cleanup(kConcurrentRouteCommands, "198.18.");
  const auto removed = dropBypassRoutesNotIn(ledger_, {"198.18.0.7/32"},
                                             cleanup.Wrap(routes_.Runner()));
  EXPECT_TRUE(cleanup.reached());
  EXPECT_EQ(removed.size(), bypass.size() - 1);
  EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));
  EXPECT_THAT(ledger_.load(), ElementsAre("198.18.0.7/32"));
}

// The record outlives the process: a new one reads what the last one wrote (the file is the
// whole list as one JSON array, however it changed), refuses entries that are not deletes,
// and removing the residue deletes the capture halves first, last installed first, then the
// other recorded routes.
TEST_F(RouteApplyTest, RecordIsReadBackAndItsResidueRemoved) {
  record_.add({"-n", "delete", "-net", "10.0.0.0/8"});
  record_.add({"-n", "delete", "-net", "0.0.0.0/1"});
  record_.add({"-n", "delete", "-inet6", "-net", "2001:db8::/32"});
  record_.add({"-n", "delete", "-net", "172.16.0.0/12"});
  record_.remove({"-n", "delete", "-net", "172.16.0.0/12"});
  record_.add({"-n", "delete", "-inet6", "-net", "::/1"});
  record_.add({"-n", "delete", "-net", "10.0.0.0/8"});
  auto file = base::ReadFile(dir_.path() + "/capture-routes.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, nlohmann::json(record_.routes()).dump());
  captureRouteRecord reread(dir_.path() + "/capture-routes.json");
  EXPECT_EQ(reread.routes(), record_.routes());
  EXPECT_EQ(reread.routes().size(), 4u);

  routes_.table["10.0.0.0/8"] = "192.168.1.1";  // the others are gone already
  routes_.calls.clear();
  EXPECT_EQ(removeRecordedRoutes(reread, routes_.Runner(), "residue"), 1);
  ASSERT_EQ(routes_.calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(routes_.calls.begin(), routes_.calls.begin() + 2),
              ElementsAre("-n delete -inet6 -net ::/1", "-n delete -net 0.0.0.0/1"));
  EXPECT_THAT(std::vector<std::string>(routes_.calls.begin() + 2, routes_.calls.end()),
              testing::UnorderedElementsAre("-n delete -inet6 -net 2001:db8::/32",
                                            "-n delete -net 10.0.0.0/8"));
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(reread.routes().empty());
  EXPECT_THAT(log_.Messages(), ElementsAre("residue: 1 route(s): -n delete -net 10.0.0.0/8"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/capture-routes.json")) << "an empty record is no file";
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() + "/capture-routes.json", "null"));
  EXPECT_TRUE(captureRouteRecord(dir_.path() + "/capture-routes.json").routes().empty())
      << "as an earlier version wrote it";

  for (const char* text : {R"([["-n","add","-net","0.0.0.0/0","10.0.0.1"]])",
                           R"([["-n","delete","-net","10.0.0.0/8"],"x"])", "{}", "[[1]]"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.path() + "/bad.json", text));
    EXPECT_TRUE(captureRouteRecord(dir_.path() + "/bad.json").routes().empty()) << text;
  }
}

// Routes recorded from several threads at once share the file's writes, yet each is on file
// by the time its add returns, and so is its removal.
TEST_F(RouteApplyTest, RoutesRecordedTogetherAreEachOnFileWhenTheirAddReturns) {
  const std::string path = dir_.path() + "/capture-routes.json";
  std::atomic<int> missing{0};
  const auto on_file = [&](const routeDeleteArgs& del) {
    auto text = base::ReadFile(path);
    return text && text->find(nlohmann::json(del).dump()) != std::string::npos;
  };
  forEachRouteConcurrently(160, [&](std::size_t i) {
    const routeDeleteArgs del = {"-n", "delete", "-net", fmt::format("198.18.0.{}/32", i)};
    record_.add(del);
    if (!on_file(del)) ++missing;
    if (i % 2 == 0) {
      record_.remove(del);
      if (on_file(del)) ++missing;
    }
  });
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(record_.routes().size(), 80u);
  EXPECT_EQ(captureRouteRecord(path).routes(), record_.routes());
  auto file = base::ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, nlohmann::json(record_.routes()).dump());
}

TEST(RoutePlanTest, AlreadyExistsIsReadFromTheErrorOrItsText) {
  EXPECT_TRUE(darwinRouteAlreadyExists(base::Errorf("x: {}", base::Error(hostnet::ErrDarwinRouteExists))));
  EXPECT_TRUE(darwinRouteAlreadyExists(base::Error("route: writing to routing socket: File exists")));
  EXPECT_TRUE(darwinRouteAlreadyExists(base::Error("the route ALREADY EXISTS")));
  EXPECT_FALSE(darwinRouteAlreadyExists(base::Error("not in table")));
}

TEST(RoutePlanTest, DryRunText) {
  const DarwinRoutePlanOptions options{.TunName = "utun5",
                                       .TunAddr = "198.18.0.1/15",
                                       .Gateway = "192.168.1.1",
                                       .PhysicalDev = "en0",
                                       .ServerBypass = {"1.2.3.4/32"},
                                       .BlockV6 = true};
  EXPECT_EQ(DarwinRoutePlanText(options),
            "# dry-run only: no commands executed\n"
            "# apply\n"
            "ifconfig utun5 inet 198.18.0.1 198.18.0.1 up\n"
            "route -n add -ifscope en0 default 192.168.1.1\n"
            "route -n add -net 10.0.0.0/8 192.168.1.1\n"
            "route -n add -net 172.16.0.0/12 192.168.1.1\n"
            "route -n add -net 192.168.0.0/16 192.168.1.1\n"
            "route -n add -net 1.2.3.4/32 192.168.1.1\n"
            "route -n add -net 0.0.0.0/1 -interface utun5\n"
            "route -n add -net 128.0.0.0/1 -interface utun5\n"
            "route -n add -inet6 -net ::/1 ::1 -reject\n"
            "route -n add -inet6 -net 8000::/1 ::1 -reject\n"
            "# cleanup\n"
            "route -n delete -inet6 -net 8000::/1\n"
            "route -n delete -inet6 -net ::/1\n"
            "route -n delete -net 128.0.0.0/1\n"
            "route -n delete -net 0.0.0.0/1\n"
            "route -n delete -net 1.2.3.4/32\n"
            "route -n delete -net 192.168.0.0/16\n"
            "route -n delete -net 172.16.0.0/12\n"
            "route -n delete -net 10.0.0.0/8\n"
            "route -n delete -ifscope en0 default\n");
  // No device: the plan starts with the private ranges.
  const auto [apply, cleanup] = DarwinRoutePlan({.TunName = "utun5", .TunAddr = "10.8.0.1",
                                                 .Gateway = "192.168.1.1"});
  EXPECT_EQ(apply[1], "route -n add -net 10.0.0.0/8 192.168.1.1");
  EXPECT_EQ(cleanup.back(), "route -n delete -net 10.0.0.0/8");
}

}  // namespace
}  // namespace trelm::supervisor::detail
