#include "supervisor/capture/platform_darwin.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/capture/hijack_fixture.h"

namespace trelm::supervisor {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST_F(HijackTest, CapturesAndRestores) {
  ipv6_ = true;
  routes_.table["9.9.9.9/32"] = "172.31.0.1";  // handed off by the Guardian
  handoff_ = "9.9.9.9/32";
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32", "9.9.9.9/32", "2001:db8::7/128"},
                                   {"203.0.113.9", "198.51.100.0/24"});
  ASSERT_TRUE(restore) << restore.error().message();
  EXPECT_THAT(commands_, ElementsAre("ifconfig utun5 inet 10.8.0.1 10.8.0.1 up"));
  EXPECT_EQ(routes_.table["9.9.9.9/32"], "192.168.1.1");  // taken over by change
  EXPECT_TRUE(routes_.table.contains("::/1"));
  EXPECT_FALSE(routes_.table.contains("2001:db8::7/128"));
  // The skipped IPv6 route is not recorded: the record holds what was routed.
  EXPECT_THAT(ledger_.load(),
              ElementsAre("1.2.3.4/32", "198.51.100.0/24", "203.0.113.9/32", "9.9.9.9/32"));
  EXPECT_THAT(log_.Messages(),
              testing::Contains(
                  "the default route is hijacked into utun5; serverBypass=[1.2.3.4/32 9.9.9.9/32 "
                  "2001:db8::7/128] userBypass=[203.0.113.9/32 198.51.100.0/24] via 192.168.1.1; "
                  "v6blocked=true"));
  EXPECT_THAT(log_.Messages(),
              testing::Contains("the IPv6 bypass route 2001:db8::7/128 is skipped: the host has "
                                "no IPv6 default route"));
  (*restore)();
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(ledger_.load().empty());
}

TEST_F(HijackTest, RefusesBeforeChangingAnything) {
  struct Case {
    std::vector<std::string> user;
    std::string gateway;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-net"}, "192.168.1.1",
       "the bypass entry \"-net\" is not an IP address or prefix, so it cannot be routed around "
       "the tunnel"},
      {{"1.2.3.4", "0.0.0.0/1"}, "192.168.1.1",
       "the bypass entry \"0.0.0.0/1\" would route everything around the tunnel (prefix length 1)"},
      {{"::/0"}, "192.168.1.1",
       "the bypass entry \"::/0\" would route everything around the tunnel (prefix length 0)"},
      {{"10.0.0.1 -interface lo0"}, "192.168.1.1",
       "the bypass entry \"10.0.0.1 -interface lo0\" is not an IP address or prefix, so it cannot "
       "be routed around the tunnel"},
      {{"fe80::1%en0"}, "192.168.1.1",
       "the bypass entry \"fe80::1%en0\" is not an IP address or prefix, so it cannot be routed "
       "around the tunnel"},
      {{}, "", "probing the default gateway: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    gateway_ = c.gateway;
    auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, c.user);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().message(), c.error);
    EXPECT_TRUE(commands_.empty());
    EXPECT_TRUE(routes_.calls.empty());
    EXPECT_TRUE(ledger_.load().empty());
  }
}

TEST_F(HijackTest, FailedCaptureRemovesWhatItAddedAndLeavesHandedOffRoutes) {
  routes_.table["9.9.9.9/32"] = "172.31.0.1";  // handed off, taken over
  routes_.table["8.8.4.4/32"] = "172.31.0.1";  // handed off, never reached
  routes_.table["128.0.0.0/1"] = "utun1";      // makes the second half fail
  handoff_ = "8.8.4.4/32,9.9.9.9/32,7.7.7.7/32";
  auto restore = Platform().Hijack(
      Tun(), {"1.2.3.4/32", "9.9.9.9/32", "7.7.7.7/32"}, {"203.0.113.0/24"});
  ASSERT_FALSE(restore);
  EXPECT_THAT(restore.error().message(),
              testing::StartsWith("route -n add -net 128.0.0.0/1 -interface utun5: "));
  // 7.7.7.7 was handed off but did not exist, so this run added it and removes it again.
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{{"128.0.0.0/1", "utun1"},
                                                               {"8.8.4.4/32", "172.31.0.1"},
                                                               {"9.9.9.9/32", "192.168.1.1"}}));
  EXPECT_TRUE(ledger_.load().empty());
}

TEST_F(HijackTest, AStopBeforeTheRoutesRunsOnlyTheDeletesOfEarlierRecords) {
  routes_.table["9.9.9.9/32"] = "192.168.1.1";  // recorded by an earlier run
  ledger_.add({"9.9.9.9/32"});
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {"203.0.113.0/24"}, stop);
  ASSERT_FALSE(restore);
  EXPECT_TRUE(base::Is(restore.error(), base::ErrCanceled));
  // No delete for what never went in; the earlier record's route is removed.
  EXPECT_THAT(routes_.calls, ElementsAre("-n delete -net 9.9.9.9/32"));
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(ledger_.load().empty());
}

TEST_F(HijackTest, RehijackReinstallsOrChangesNothing) {
  routes_.table["10.0.0.0/8"] = "10.9.9.9";  // the user's own route
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {});
  ASSERT_TRUE(restore);
  commands_.clear();
  routes_.calls.clear();
  ipv6_ = true;  // the network gained IPv6 since the start
  ASSERT_TRUE(Platform().RehijackRoutes(Tun(), {"5.6.7.8/32"}, {}));
  EXPECT_THAT(commands_, ElementsAre("ifconfig utun5 inet 10.8.0.1 10.8.0.1 up"));
  EXPECT_FALSE(routes_.table.contains("1.2.3.4/32"));
  EXPECT_TRUE(routes_.table.contains("5.6.7.8/32"));
  EXPECT_TRUE(routes_.table.contains("::/1"));
  EXPECT_EQ(routes_.table["10.0.0.0/8"], "10.9.9.9");
  EXPECT_THAT(ledger_.load(), ElementsAre("5.6.7.8/32"));
  // The stop removes what the re-capture installed and gives the user's route back.
  (*restore)();
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{{"10.0.0.0/8", "10.9.9.9"}}));
  EXPECT_TRUE(ledger_.load().empty());

  gateway_.clear();
  commands_.clear();
  routes_.calls.clear();
  auto status = Platform().RehijackRoutes(Tun(), {"5.6.7.8/32"}, {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrRehijackNoChange));
  EXPECT_EQ(status.error().message(),
            "rehijack left the installed routes unchanged: probing the default gateway: exit "
            "status 1");
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(routes_.calls.empty());
}

// A re-capture changes the capture halves in place (never deletes them) and decides IPv6
// blocking afresh: a network that gained IPv6 gets the reject halves, and an unknown answer
// blocks too.
TEST_F(HijackTest, RehijackChangesTheHalvesInPlaceAndRedecidesIPv6) {
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {});
  ASSERT_TRUE(restore);
  EXPECT_FALSE(routes_.table.contains("::/1"));
  for (const base::Result<bool>& ipv6 :
       {base::Result<bool>(true), base::Result<bool>(base::Fail(base::Error("getifaddrs")))}) {
    routes_.table.erase("::/1");
    routes_.table.erase("8000::/1");
    routes_.calls.clear();
    quiet_.clear();
    ipv6_ = ipv6;
    ASSERT_TRUE(Platform().RehijackRoutes(Tun(), {"1.2.3.4/32"}, {}));
    EXPECT_EQ(routes_.table["::/1"], "-reject");
    EXPECT_EQ(routes_.table["8000::/1"], "-reject");
    EXPECT_THAT(routes_.calls,
                testing::IsSupersetOf({"-n change -net 0.0.0.0/1 -interface utun5",
                                       "-n change -net 128.0.0.0/1 -interface utun5",
                                       "-n add -inet6 -net ::/1 ::1 -reject"}));
    for (const auto& call : quiet_) {
      for (const char* half : {" 0.0.0.0/1", " 128.0.0.0/1", "::/1"}) {
        EXPECT_THAT(call, testing::Not(HasSubstr(half)));
      }
    }
  }
  // The reject halves the first re-capture added are the capture's: the next one changes
  // them in place, adding one only when it has gone.
  EXPECT_THAT(routes_.calls, testing::Contains("-n change -inet6 -net ::/1 ::1 -reject"));
  (*restore)();
  EXPECT_TRUE(routes_.table.empty());
}

TEST_F(HijackTest, AnUnknownIPv6AnswerBlocksIPv6) {
  ipv6_ = base::Fail(base::Error("getifaddrs: out of memory"));
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {});
  ASSERT_TRUE(restore);
  EXPECT_TRUE(routes_.table.contains("::/1"));
  EXPECT_TRUE(routes_.table.contains("8000::/1"));
}

// "192.168.1.5/24" masks to the LAN's own prefix: its connected route stays, the capture
// starts, and neither the stop nor the record of the bypass routes ever deletes it.
TEST_F(HijackTest, UserBypassOfTheLANKeepsItsConnectedRoute) {
  routes_.table["192.168.1.0/24"] = "link#4";
  lookups_["192.168.1.0"] = {.gateway = "", .interface = "en0"};
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {"192.168.1.5/24"});
  ASSERT_TRUE(restore) << restore.error().message();
  EXPECT_EQ(routes_.table["192.168.1.0/24"], "link#4");
  EXPECT_THAT(ledger_.load(), ElementsAre("1.2.3.4/32"));
  (*restore)();
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{{"192.168.1.0/24", "link#4"}}));
  EXPECT_THAT(routes_.calls, testing::Not(testing::Contains("-n delete -net 192.168.1.0/24")));
}

// A Core killed with its capture in place leaves routes that no teardown removed; the next
// start removes exactly those, and nothing of the user's.
TEST_F(HijackTest, ResidueOfAKilledCoreIsRemovedAtTheNextStart) {
  ipv6_ = true;
  routes_.table["10.0.0.0/8"] = "10.9.9.9";  // the user's own route
  ASSERT_TRUE(Platform().Hijack(Tun(), {"1.2.3.4/32"}, {"203.0.113.0/24"}));
  routes_.table.erase("0.0.0.0/1");  // the halves into the utun go with the device
  routes_.table.erase("128.0.0.0/1");
  handoff_ = "1.2.3.4/32";  // the new start is the Guardian's, behind its barrier
  RemoveHijackResidue(System());
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{{"1.2.3.4/32", "192.168.1.1"},
                                                               {"10.0.0.0/8", "10.9.9.9"}}));
  EXPECT_THAT(log_.Messages(),
              testing::Contains(testing::StartsWith(
                  "removed what an earlier trelm core left of its capture: 6 route(s): ")));
  // Nothing is left to remove a second time.
  routes_.calls.clear();
  RemoveHijackResidue(System());
  EXPECT_TRUE(routes_.calls.empty());
}

// The path recovery's rebind moves the scoped default to the new interface: the stop removes
// the route it added, not only those of the captures.
TEST_F(HijackTest, RoutesTheRebindAddsAreRemovedAtTheStop) {
  routes_.table["10.0.0.0/8"] = "10.9.9.9";  // the user's own route
  auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {});
  ASSERT_TRUE(restore);
  const SystemCommandRunner fake = [this](const base::Context&, const std::string&,
                                          const std::vector<std::string>& args) {
    return routes_.Runner()(args);
  };
  const auto rebind = Platform().RecordingRoutes(fake);
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(rebind(ctx, "route", {"-n", "delete", "-ifscope", "en0", "default"}));
  ASSERT_TRUE(rebind(ctx, "route", {"-n", "add", "-ifscope", "en1", "default", "10.1.0.1"}));
  ASSERT_TRUE(rebind(ctx, "route", {"-n", "change", "-net", "10.0.0.0/8", "10.1.0.1"}));
  ASSERT_TRUE(rebind(ctx, "route", {"-n", "change", "-net", "1.2.3.4/32", "10.1.0.1"}));
  EXPECT_FALSE(rebind(ctx, "route", {"-n", "add", "-ifscope", "en1", "default", "10.1.0.1"}));
  (*restore)();
  EXPECT_EQ(routes_.table, (std::map<std::string, std::string>{{"10.0.0.0/8", "10.1.0.1"}}));

  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, Args>> cases = {
      {{"-n", "add", "-net", "1.2.3.4/32", "10.1.0.1"}, {"-n", "delete", "-net", "1.2.3.4/32"}},
      {{"-n", "add", "-ifscope", "en1", "default", "10.1.0.1"},
       {"-n", "delete", "-ifscope", "en1", "default"}},
      {{"-n", "add", "-inet6", "-net", "::/1", "::1", "-reject"},
       {"-n", "delete", "-inet6", "-net", "::/1"}},
      {{"-n", "change", "-net", "1.2.3.4/32", "10.1.0.1"}, {}},
      {{"-n", "add", "-net"}, {}},
  };
  for (const auto& [add, del] : cases) {
    EXPECT_EQ(detail::deleteArgsOfAdd(add), del) << base::JoinStrings(add, " ");
  }
}

TEST(PlatformDarwinTest, IPv6IsOnWithAnyAddressButLoopbackAndMapped) {
  EXPECT_FALSE(detail::hasIPv6Address({"127.0.0.1/8", "::1/128", "::ffff:10.0.0.1/128"}));
  EXPECT_TRUE(detail::hasIPv6Address({"::1/128", "fe80::1/64"}));
  EXPECT_TRUE(detail::hasIPv6Address({"2001:db8::5/64"}));
  EXPECT_EQ(detail::tunAddress("10.8.0.1/24"), "10.8.0.1");
  EXPECT_EQ(detail::tunAddress("10.8.0.1"), "10.8.0.1");
}

}  // namespace
}  // namespace trelm::supervisor
