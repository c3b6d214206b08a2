/*
 * Checks the barrier in two layers. The plan tests compare the planned command lists, error texts
 * and stored form as plain strings, without running anything. The barrier tests run those plans
 * through a runner that records each command and answers from a script, so they can assert the
 * exact sequence, including the look, change and put-back commands that no plan contains. The
 * script does not imitate a routing table: an answer stays the same until the test alters it,
 * whatever commands ran before.
 */
#include "guardian/barrier/barrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "base/json_writer.h"
#include "guardian/barrier/plan.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;

// Plans name the program "route", so these texts lack the "/sbin/" that the barrier adds when it
// runs them.
std::vector<std::string> Strings(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.String());
  return out;
}

// The first server is listed twice on purpose: the plan must drop the repeat and keep the order of
// first appearance.
BarrierContext TwoServers(bool ipv6) {
  return {.Gateway = "192.168.1.1",
          .ServerBypass = {"203.0.113.9/32", "198.51.100.7/32", "203.0.113.9/32"},
          .BlockIPv6 = ipv6};
}

TEST(BarrierPlanTest, InstallBypassAndRemovalLists) {
  auto plan = PlanBarrier(TwoServers(true));
  ASSERT_TRUE(plan) << plan.error().message();
  // Server routes come before the blocks, so a server stays reachable while the blocks go in. Four
  // /2 blocks starting at 0, 64, 128 and 192 cover all of IPv4. They win over the default route
  // because a longer prefix is preferred, and lose to the servers' /32 routes for the same reason.
  EXPECT_THAT(Strings(plan->install), ElementsAre("route -n add -net 203.0.113.9/32 192.168.1.1",
                                                  "route -n add -net 198.51.100.7/32 192.168.1.1",
                                                  "route -n add -net 0.0.0.0/2 127.0.0.1 -reject",
                                                  "route -n add -net 64.0.0.0/2 127.0.0.1 -reject",
                                                  "route -n add -net 128.0.0.0/2 127.0.0.1 -reject",
                                                  "route -n add -net 192.0.0.0/2 127.0.0.1 -reject",
                                                  "route -n add -inet6 -net ::/2 ::1 -reject",
                                                  "route -n add -inet6 -net 4000::/2 ::1 -reject",
                                                  "route -n add -inet6 -net 8000::/2 ::1 -reject",
                                                  "route -n add -inet6 -net c000::/2 ::1 -reject"));
  EXPECT_THAT(Strings(plan->bypass), ElementsAre("route -n add -net 203.0.113.9/32 192.168.1.1",
                                                 "route -n add -net 198.51.100.7/32 192.168.1.1"));
  // The exact reverse of the install list: blocks go first and server routes last. Deletes carry
  // neither gateway nor "-reject".
  EXPECT_THAT(
      Strings(plan->removal),
      ElementsAre("route -n delete -inet6 -net c000::/2", "route -n delete -inet6 -net 8000::/2",
                  "route -n delete -inet6 -net 4000::/2", "route -n delete -inet6 -net ::/2",
                  "route -n delete -net 192.0.0.0/2", "route -n delete -net 128.0.0.0/2",
                  "route -n delete -net 64.0.0.0/2", "route -n delete -net 0.0.0.0/2",
                  "route -n delete -net 198.51.100.7/32", "route -n delete -net 203.0.113.9/32"));

  auto ipv4_only = PlanBarrier(TwoServers(false));
  ASSERT_TRUE(ipv4_only);
  for (const auto& text : Strings(ipv4_only->install))
    EXPECT_EQ(text.find("-inet6"), std::string::npos);
  // Two distinct servers and four IPv4 blocks.
  EXPECT_EQ(ipv4_only->install.size(), 6u);

  // Block-only needs neither gateway nor servers, leaving four IPv4 and four IPv6 blocks.
  auto block_only = PlanBarrier({.BlockIPv6 = true, .blockOnly = true});
  ASSERT_TRUE(block_only);
  EXPECT_EQ(block_only->install.size(), 8u);
  EXPECT_TRUE(block_only->bypass.empty());
}

TEST(BarrierPlanTest, ValidationRefusesWithTheFixedTexts) {
  struct Case {
    BarrierContext context;
    std::string error;
  };
  // The first case has no servers and is not block-only. The second shows that block-only with
  // servers still needs a gateway. An IPv4 address in IPv6 form is refused as a gateway, and a
  // server must be written as IPv4 with "/32" and nothing after it. One bad entry refuses the
  // whole plan, even when a good one stands before it.
  for (const auto& c : std::vector<Case>{
           {{.Gateway = "192.168.1.1"}, "server bypass required"},
           {{.ServerBypass = {"1.2.3.4/32"}, .blockOnly = true},
            "invalid barrier gateway: \"\" is not an IPv4 address"},
           {{.Gateway = "::ffff:10.0.0.1", .ServerBypass = {"1.2.3.4/32"}},
            "invalid barrier gateway: \"::ffff:10.0.0.1\" is not an IPv4 address"},
           {{.Gateway = "10.0.0.1", .ServerBypass = {"1.2.3.4"}},
            "invalid IPv4 /32 server bypass \"1.2.3.4\""},
           {{.Gateway = "10.0.0.1", .ServerBypass = {"1.2.3.4/31"}},
            "invalid IPv4 /32 server bypass \"1.2.3.4/31\""},
           {{.Gateway = "10.0.0.1", .ServerBypass = {"1.2.3.4/32", "2001:db8::1/128"}},
            "invalid IPv4 /32 server bypass \"2001:db8::1/128\""},
           {{.Gateway = "10.0.0.1", .ServerBypass = {"1.2.3.4/32; reboot"}},
            "invalid IPv4 /32 server bypass \"1.2.3.4/32; reboot\""}}) {
    auto plan = PlanBarrier(c.context);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

TEST(BarrierPlanTest, ReleaseKeepsTheCoresServerRoutesAndDeletesRejectsFirst) {
  // Both servers are handed over, in either order, so only the four IPv4 blocks are deleted.
  auto all = PlanBarrierRelease({"203.0.113.9/32", "198.51.100.7/32"}, TwoServers(false));
  ASSERT_TRUE(all);
  EXPECT_THAT(Strings(*all),
              ElementsAre("route -n delete -net 192.0.0.0/2", "route -n delete -net 128.0.0.0/2",
                          "route -n delete -net 64.0.0.0/2", "route -n delete -net 0.0.0.0/2"));
  // A transferred prefix that is not among the context's servers has no effect: four blocks and
  // both servers give six deletes, with the servers at indexes 4 and 5.
  auto none = PlanBarrierRelease({"192.0.2.1/32"}, TwoServers(false));
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 6u);
  EXPECT_EQ((*none)[4].String(), "route -n delete -net 198.51.100.7/32");
  EXPECT_EQ((*none)[5].String(), "route -n delete -net 203.0.113.9/32");
  // Transferred prefixes are validated too, with an error text of their own that tells them from a
  // bad server in the context.
  auto bad = PlanBarrierRelease({"203.0.113.9"}, TwoServers(false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid transferred IPv4 /32 server bypass \"203.0.113.9\"");
}

TEST(BarrierPlanTest, CleanupAlwaysCoversIPv6) {
  const auto cleanup = Strings(PlanBlockingBarrierCleanup());
  ASSERT_EQ(cleanup.size(), 8u);
  EXPECT_EQ(cleanup.front(), "route -n delete -inet6 -net c000::/2");
  EXPECT_EQ(cleanup.back(), "route -n delete -net 0.0.0.0/2");
}

TEST(BarrierPlanTest, DefaultGatewayFromRouteGetOutput) {
  const std::string macos =
      "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
      "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
  EXPECT_EQ(parseDefaultGateway(macos).value_or(""), "192.168.1.1");
  struct Case {
    std::string output, error;
  };
  // An interface without a gateway gets a message naming that interface, which tells a tunnel
  // owning the default route from output with no route at all. A gateway that is present but not
  // IPv4 is a third error, quoting the address.
  for (const auto& c : std::vector<Case>{
           {"   route to: default\n  interface: utun3\n",
            "default route via utun3 has no gateway (point-to-point tunnel: another VPN likely "
            "owns the default route)"},
           {"", "default gateway not found"},
           {"    gateway: fe80::1\n  interface: en0\n",
            "invalid default gateway: \"fe80::1\" is not an IPv4 address"}}) {
    auto gateway = parseDefaultGateway(c.output);
    ASSERT_FALSE(gateway) << c.error;
    EXPECT_EQ(gateway.error().message(), c.error);
  }
}

TEST(BarrierPlanTest, StoredFormKeepsOnlyItsFourKeys) {
  BarrierContext c = TwoServers(true);
  c.RouterMode = true;
  c.uplinkDev = "en0";
  c.onLinkIPv6 = {"fe80::/64"};
  auto bytes = base::json::Encode(ToJson(c));
  ASSERT_TRUE(bytes);
  // The repeated server is stored as given; repeats are dropped when planning, not when saving.
  // The uplink device and on-link prefixes set above must not appear.
  EXPECT_EQ(*bytes,
            R"({"Gateway":"192.168.1.1","ServerBypass":["203.0.113.9/32","198.51.100.7/32",)"
            R"("203.0.113.9/32"],"BlockIPv6":true,"RouterMode":true})");
  auto back = ParseBarrierContext(*bytes);
  ASSERT_TRUE(back);
  // A field that is not stored comes back at its default, so it has to be filled in again after
  // loading.
  EXPECT_EQ(back->uplinkDev, "");
  EXPECT_EQ(back->ServerBypass, c.ServerBypass);
}

// A runner that records every command and answers from a script keyed by its text: a failure
// from `answers`, else the output from `outputs`.
class RecordedRunner : public CommandRunner {
 public:
  // Overriding Output alone is enough: Run is not virtual and goes through it, so looks and
  // changes land in one list in the order they ran.
  base::Result<std::string> Output(const base::Context&, const Command& command) override {
    // Recorded before the answer is chosen, so failed commands are listed too.
    ran.push_back(command.String());
    if (auto answer = answers.find(command.String()); answer != answers.end()) {
      return base::Fail(base::Error(answer->second));
    }
    auto output = outputs.find(command.String());
    // A command without a script entry succeeds and prints nothing, so a test scripts only what
    // should differ from that.
    return output == outputs.end() ? std::string() : output->second;
  }
  std::vector<std::string> ran;
  // Keys are the full command text with "/sbin/route"; a key that differs by one character is
  // never matched, and the command then succeeds.
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> outputs;
};

TEST(DarwinBarrierTest, ToleratesExistingAndMissingRoutesAndMovesServerRoutes) {
  auto runner = std::make_shared<RecordedRunner>();
  // Makes the server add fail as existing, which leads to the look and the change below. The look
  // prints nothing here, so no original is recorded and the later removal is a plain delete.
  runner->answers["/sbin/route -n add -net 203.0.113.9/32 192.168.1.1"] =
      "exit status 1: route: writing to routing socket: File exists";
  // The same failure on a blocking route is merely tolerated: no look and no change follow it.
  runner->answers["/sbin/route -n add -net 0.0.0.0/2 127.0.0.1 -reject"] =
      "the route already exists: add net 0.0.0.0: gateway 127.0.0.1: File exists";
  auto barrier = NewBarrier(runner);
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  ASSERT_TRUE(barrier->Install(base::Context::Background(), context));
  EXPECT_THAT(runner->ran, ElementsAre("/sbin/route -n add -net 203.0.113.9/32 192.168.1.1",
                                       "/sbin/route -n get 203.0.113.9",
                                       "/sbin/route -n change -net 203.0.113.9/32 192.168.1.1",
                                       "/sbin/route -n add -net 0.0.0.0/2 127.0.0.1 -reject",
                                       "/sbin/route -n add -net 64.0.0.0/2 127.0.0.1 -reject",
                                       "/sbin/route -n add -net 128.0.0.0/2 127.0.0.1 -reject",
                                       "/sbin/route -n add -net 192.0.0.0/2 127.0.0.1 -reject"));

  runner->ran.clear();
  runner->answers.clear();
  // The first and the last of the five deletes fail as missing, so tolerance is checked at both
  // ends of the list.
  for (const char* del :
       {"/sbin/route -n delete -net 192.0.0.0/2", "/sbin/route -n delete -net 203.0.113.9/32"}) {
    runner->answers[del] = "route: writing to routing socket: not in table";
  }
  ASSERT_TRUE(barrier->Remove(base::Context::Background(), context));
  // Four blocks and one server: neither missing route cut the list short.
  EXPECT_EQ(runner->ran.size(), 5u);
}

TEST(DarwinBarrierTest, AnUntoleratedFailureStopsTheListNamingThePlannedCommand) {
  auto runner = std::make_shared<RecordedRunner>();
  // The add fails as existing and the change that replaces it fails for another reason, so the
  // error returned is the change's.
  runner->answers["/sbin/route -n add -net 203.0.113.9/32 192.168.1.1"] = "File exists";
  runner->answers["/sbin/route -n change -net 203.0.113.9/32 192.168.1.1"] =
      "route failed: route: writing to routing socket: Network is unreachable";
  auto barrier = NewBarrier(runner);
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  auto installed = barrier->Install(base::Context::Background(), context);
  ASSERT_FALSE(installed);
  // The text names the planned add, although the change is what failed: the caller sees the step
  // of the plan, followed by the actual cause.
  EXPECT_EQ(installed.error().message(),
            "run /sbin/route -n add -net 203.0.113.9/32 192.168.1.1: route failed: route: writing "
            "to routing socket: Network is unreachable");
  // The add, the look and the change; no blocking route was attempted after the failure.
  EXPECT_EQ(runner->ran.size(), 3u);

  runner->ran.clear();
  runner->answers.clear();
  // The second delete of the removal fails in a way that is not tolerated, so the two blocks after
  // it and the server route are left alone.
  runner->answers["/sbin/route -n delete -net 128.0.0.0/2"] = "exit status 1: permission denied";
  auto removed = barrier->Remove(base::Context::Background(), context);
  ASSERT_FALSE(removed);
  EXPECT_THAT(runner->ran, ElementsAre("/sbin/route -n delete -net 192.0.0.0/2",
                                       "/sbin/route -n delete -net 128.0.0.0/2"));

  runner->ran.clear();
  runner->answers.clear();
  // Has a gateway but no server, which planning refuses.
  auto blocked = NewBarrier(runner)->Install(base::Context::Background(), {.Gateway = "10.0.0.1"});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(runner->ran.empty());  // a planning error runs nothing
}

// `route -n get` of a host route through another router of the LAN.
constexpr char kExistingRoute[] =
    "   route to: 203.0.113.9\ndestination: 203.0.113.9\n    gateway: 192.168.1.3\n  interface: en0\n"
    "      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n";
constexpr char kServerAdd[] = "/sbin/route -n add -net 203.0.113.9/32 192.168.1.1";
constexpr char kPutBack[] = "/sbin/route -n change -net 203.0.113.9/32 192.168.1.3";

// The look would show the original route however often it was asked, even after the change. A test
// can therefore tell only from the list of commands whether a second look was taken.
std::shared_ptr<RecordedRunner> RunnerOverAnExistingServerRoute() {
  auto runner = std::make_shared<RecordedRunner>();
  runner->answers[kServerAdd] = "route: writing to routing socket: File exists";
  runner->outputs["/sbin/route -n get 203.0.113.9"] = kExistingRoute;
  return runner;
}

// Keeps the commands about the one server, in order, so the blocking routes do not clutter the
// comparison.
std::vector<std::string> ServerRouteCommands(const std::vector<std::string>& ran) {
  std::vector<std::string> server;
  for (const auto& command : ran) {
    if (command.find("203.0.113.9") != std::string::npos) server.push_back(command);
  }
  return server;
}

TEST(DarwinBarrierTest, ARouteThatExistedBeforeInstallIsPutBackByRemoveAndByRelease) {
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  struct Case {
    const char* name;
    std::function<base::Status(Barrier&)> take_down;
  };
  // Both ways down must restore the route. Release gets an empty transferred list, so the server's
  // delete stays in its plan and can be turned into the restore.
  const std::vector<Case> cases = {
      {"remove", [&](Barrier& b) { return b.Remove(base::Context::Background(), context); }},
      {"release to a Core that did not take the route",
       [&](Barrier& b) { return b.Release(base::Context::Background(), context, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = RunnerOverAnExistingServerRoute();
    auto barrier = NewBarrier(runner);
    ASSERT_TRUE(barrier->Install(base::Context::Background(), context));
    // A second Install meets the barrier's own route and keeps the original it recorded.
    ASSERT_TRUE(barrier->Install(base::Context::Background(), context));
    ASSERT_TRUE(c.take_down(*barrier));
    // The first Install gives an add, a look and a change, the second only an add and a change.
    // The missing second look shows that the record was consulted first. The last command is the
    // restore, and no delete of the server route appears.
    EXPECT_THAT(ServerRouteCommands(runner->ran),
                ElementsAre(kServerAdd, "/sbin/route -n get 203.0.113.9",
                            "/sbin/route -n change -net 203.0.113.9/32 192.168.1.1", kServerAdd,
                            "/sbin/route -n change -net 203.0.113.9/32 192.168.1.1", kPutBack));
    // Once put back, the route is no longer the barrier's: a later removal deletes only its own.
    runner->ran.clear();
    ASSERT_TRUE(barrier->Remove(base::Context::Background(), context));
    EXPECT_THAT(ServerRouteCommands(runner->ran), ElementsAre("/sbin/route -n delete -net 203.0.113.9/32"));
  }
}

TEST(DarwinBarrierTest, ARouteTheCoreTookIsPutBackLaterEvenWhenTheCoreDeletedIt) {
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  auto runner = RunnerOverAnExistingServerRoute();
  auto barrier = NewBarrier(runner);
  ASSERT_TRUE(barrier->Install(base::Context::Background(), context));
  // The handed-over server has no delete in the release plan, so its record is not taken and waits
  // for the removal below.
  ASSERT_TRUE(barrier->Release(base::Context::Background(), context, {"203.0.113.9/32"}));
  runner->ran.clear();
  // Plays a route the Core deleted on its way out: there is nothing left to change.
  runner->answers[kPutBack] = "route: writing to routing socket: not in table";
  ASSERT_TRUE(barrier->Remove(base::Context::Background(), context));
  // The restore is tried as a change, then repeated as an add with the same gateway. Tolerating
  // the missing route instead would have lost the user's route.
  EXPECT_THAT(ServerRouteCommands(runner->ran),
              ElementsAre(kPutBack, "/sbin/route -n add -net 203.0.113.9/32 192.168.1.3"));
}

TEST(DarwinBarrierTest, NothingIsRecordedWhenTheExistingRouteWasNotChangedOrCannotBeRead) {
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  // A gateway equal to the barrier's, a reject route and empty output. None gives an original
  // worth restoring, yet Install must succeed each time because the look is best effort.
  for (const std::string get_output :
       {"    gateway: 192.168.1.1\n  interface: en0\n", "  interface: lo0\n      flags: <UP,REJECT>\n", ""}) {
    SCOPED_TRACE(get_output);
    auto runner = RunnerOverAnExistingServerRoute();
    runner->outputs["/sbin/route -n get 203.0.113.9"] = get_output;
    auto barrier = NewBarrier(runner);
    ASSERT_TRUE(barrier->Install(base::Context::Background(), context));
    runner->ran.clear();
    ASSERT_TRUE(barrier->Remove(base::Context::Background(), context));
    // With no record, the removal falls back to the plain delete.
    EXPECT_THAT(ServerRouteCommands(runner->ran), ElementsAre("/sbin/route -n delete -net 203.0.113.9/32"));
  }
}

// Before a Core starts without a barrier, only a host route of the server's own is kept, with
// its hop count, and only a look is taken; the removal after the Core puts it back (or adds it
// again when the Core deleted it), and deletes what is the barrier's or the Core's otherwise.
TEST(DarwinBarrierTest, TheUsersOwnServerRouteIsRememberedBeforeACoreStarts) {
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  // The hop count is the sixth column, here 7. It is added to one case only; the others have no
  // metrics and must get no "-hopcount".
  const std::string metrics =
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         7      1500         0 \n";
  const struct {
    const char* what;
    std::string get_output;
    std::string put_back;  // empty: nothing kept
  } cases[] = {
      {"a link route of its own over another interface",
       "destination: 203.0.113.9\n  interface: en5\n      flags: <UP,HOST,DONE,STATIC>\n" + metrics,
       "-n change -net 203.0.113.9/32 -interface en5 -hopcount 7"},
      {"a host route through another router", kExistingRoute,
       "-n change -net 203.0.113.9/32 192.168.1.3"},
      {"the default route", "destination: default\n    gateway: 192.168.1.1\n  interface: en0\n"
                            "      flags: <UP,GATEWAY,DONE,STATIC>\n", ""},
      {"a network route over the server", "destination: 203.0.113.0\n       mask: 255.255.255.0\n"
                                          "  interface: en5\n      flags: <UP,DONE,STATIC>\n", ""},
      {"a host route through the barrier's own gateway",
       "destination: 203.0.113.9\n    gateway: 192.168.1.1\n  interface: en0\n"
       "      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n", ""},
      {"a host route of another address", "destination: 203.0.113.99\n  interface: en5\n"
                                          "      flags: <UP,HOST,DONE,STATIC>\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = std::make_shared<RecordedRunner>();
    runner->outputs["/sbin/route -n get 203.0.113.9"] = c.get_output;
    auto barrier = NewBarrier(runner);
    barrier->RememberServerRoutes(base::Context::Background(), context);
    // One look and nothing else: remembering must not change the table.
    EXPECT_THAT(runner->ran, ElementsAre("/sbin/route -n get 203.0.113.9"));
    // The Core replaced the route and is gone with it.
    runner->ran.clear();
    // For a case that keeps nothing this is just "/sbin/route ", which matches no command, so the
    // scripted failure below has no effect.
    const std::string put_back = "/sbin/route " + c.put_back;
    runner->answers[put_back] = "route: writing to routing socket: not in table";
    ASSERT_TRUE(barrier->Remove(base::Context::Background(), context));
    if (c.put_back.empty()) {
      EXPECT_THAT(ServerRouteCommands(runner->ran), ElementsAre("/sbin/route -n delete -net 203.0.113.9/32"));
      continue;
    }
    std::string added = put_back;
    // " change " with both its spaces is 8 characters. The add must repeat the interface and hop
    // count of the change unaltered.
    added.replace(added.find(" change "), 8, " add ");
    EXPECT_THAT(ServerRouteCommands(runner->ran), ElementsAre(put_back, added));
  }
}

}  // namespace
}  // namespace trelm::guardian
