/*
 * Checks how `route` command lines turn into Linux route changes and how the outcome is worded.
 * Arguments go through ParseRouteArgs, and the parsed request then feeds both ChangeLine, for the
 * line macOS prints, and KernelChangeOf, for the Linux change, which a helper spells as `ip route`
 * words so that expectations read like commands. Refused arguments are checked by message and exit
 * code, and Linux error texts are handed to MacRouteError for their macOS wording. RouteChange
 * itself isn't called, so requests are translated here but not applied.
 */
#include "route_change.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace trelm::standin {
namespace {

// The change as `ip route` would be told it.
std::string IpRouteText(const KernelRouteChange& change) {
  using Verb = KernelRouteChange::Verb;
  // The tests compare whole strings, so the word order is fixed: family, verb, type, destination,
  // table, gateway, device. A verb that is neither add nor replace comes out as `del`.
  std::vector<std::string> words = {
      change.ipv6 ? "-6" : "-4", "route",
      change.verb == Verb::kAdd ? "add" : change.verb == Verb::kReplace ? "replace" : "del"};
  // Unicast is what `ip route` assumes, so an expectation that names no type thereby demands
  // unicast.
  if (change.type != "unicast") words.push_back(change.type);
  words.push_back(FormatIpAddress(change.destination.address) + "/" +
                  std::to_string(change.destination.length));
  // An expected text without `table` also proves that the change stayed in the main table.
  if (change.table != kMainTable) words.insert(words.end(), {"table", std::to_string(change.table)});
  if (change.gateway) words.insert(words.end(), {"via", FormatIpAddress(*change.gateway)});
  if (!change.device.empty()) words.insert(words.end(), {"dev", change.device});
  return base::JoinStrings(words, " ");
}

TEST(RouteChangeTest, TranslatesMacRequestsToIpRoute) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string ip;
  };
  const Case cases[] = {
      {{"-n", "add", "-net", "10.99.0.0/24", "-interface", "utun7"},
       "add net 10.99.0.0: gateway utun7", "-4 route add 10.99.0.0/24 dev utun7"},
      {{"-n", "add", "-ifscope", "en0", "default", "192.168.1.1"},
       "add net default: gateway 192.168.1.1",
       "-4 route add 0.0.0.0/0 table 1002 via 192.168.1.1 dev en0"},
      {{"-n", "delete", "-ifscope", "en0", "default"}, "delete net default",
       "-4 route del 0.0.0.0/0 table 1002"},
      {{"-n", "add", "-net", "1.2.3.4/32", "192.168.1.1"}, "add net 1.2.3.4: gateway 192.168.1.1",
       "-4 route add 1.2.3.4/32 via 192.168.1.1"},
      {{"-n", "add", "1.2.3.4", "192.168.1.1"}, "add host 1.2.3.4: gateway 192.168.1.1",
       "-4 route add 1.2.3.4/32 via 192.168.1.1"},
      {{"-n", "change", "-net", "10.0.0.0/8", "10.0.0.1"}, "change net 10.0.0.0: gateway 10.0.0.1",
       "-4 route replace 10.0.0.0/8 via 10.0.0.1"},
      {{"-n", "change", "-net", "0.0.0.0/1", "-interface", "utun7"},
       "change net 0.0.0.0: gateway utun7", "-4 route replace 0.0.0.0/1 dev utun7"},
      {{"-n", "change", "-inet6", "-net", "::/1", "::1", "-reject"}, "change net ::: gateway ::1",
       "-6 route replace unreachable ::/1"},
      {{"-n", "add", "-net", "10.0.0.0", "192.168.1.1", "-netmask", "255.255.0.0"},
       "add net 10.0.0.0: gateway 192.168.1.1", "-4 route add 10.0.0.0/16 via 192.168.1.1"},
      {{"-n", "add", "-net", "172.16.0.0/12", "127.0.0.1", "-reject"},
       "add net 172.16.0.0: gateway 127.0.0.1", "-4 route add unreachable 172.16.0.0/12"},
      {{"-n", "add", "-inet6", "-net", "::/1", "::1", "-reject"}, "add net ::: gateway ::1",
       "-6 route add unreachable ::/1"},
      {{"-n", "delete", "-inet6", "-net", "8000::/1"}, "delete net 8000::",
       "-6 route del 8000::/1"},
      {{"-n", "add", "-inet6", "default", "fe80::1%en0"}, "add net default: gateway fe80::1%en0",
       "-6 route add ::/0 via fe80::1 dev en0"},
      {{"add", "-net", "127.0.0.0/8", "-interface", "lo0"}, "add net 127.0.0.0: gateway lo0",
       "-4 route add 127.0.0.0/8 dev lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    auto request = ParseRouteArgs(c.args);
    // Fatal because the next checks dereference the request; a failure here ends the test and
    // skips the remaining cases.
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(ChangeLine(*request), c.line);
    // The 2 plays the interface index of en0. The -ifscope cases turn it into table 1002, and the
    // others get the same 2 but must stay in the main table.
    EXPECT_EQ(IpRouteText(KernelChangeOf(*request, 2)), c.ip);
  }
}

TEST(RouteChangeTest, RefusesBadArgumentsAsRouteDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int exit_code;
  };
  // A bad value, such as /33 on a 32-bit address, a host name as gateway or a negative hop count,
  // is named in the message and ends with kExitNoHost. An unknown command or option, or an empty
  // argument list, gets the usage text and kExitUsage.
  const Case cases[] = {
      {{"-n", "add", "-net", "x", "192.168.1.1"}, "route: bad address: x", kExitNoHost},
      {{"-n", "add", "-net", "10.0.0.0/33", "192.168.1.1"}, "route: bad address: 10.0.0.0/33",
       kExitNoHost},
      {{"-n", "add", "1.2.3.4", "gw.example"}, "route: bad address: gw.example", kExitNoHost},
      {{"-n", "flush"}, kRouteUsage, kExitUsage},
      {{"-n", "add", "-bogus", "1.2.3.4"}, kRouteUsage, kExitUsage},
      {{"-n", "change", "-net", "10.9.9.2/32", "10.9.9.1", "-hopcount", "x"}, "route: bad address: x",
       kExitNoHost},
      {{"-n", "change", "-net", "10.9.9.2/32", "10.9.9.1", "-hopcount", "-7"}, "route: bad address: -7",
       kExitNoHost},
      {{}, kRouteUsage, kExitUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    auto request = ParseRouteArgs(c.args);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, c.message);
    EXPECT_EQ(request.error().exit_code, c.exit_code);
  }
}

// A hop count given is the Linux route's metric; without one a change keeps the route's own.
TEST(RouteChangeTest, AHopCountIsTheMetric) {
  auto with = ParseRouteArgs({"-n", "change", "-net", "10.9.9.2/32", "-interface", "en5", "-hopcount", "7"});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->hopcount, 7);
  EXPECT_EQ(ChangeLine(*with), "change net 10.9.9.2: gateway en5");
  auto without = ParseRouteArgs({"-n", "change", "-net", "10.9.9.2/32", "-interface", "en5"});
  ASSERT_TRUE(without);
  // Being unset differs from 0: a change can tell that no metric was asked for.
  EXPECT_EQ(without->hopcount, std::nullopt);
}

TEST(RouteChangeTest, NamesLinuxFailuresAsMacOSDoes) {
  auto add = ParseRouteArgs({"add", "-net", "10.99.0.0/24", "-interface", "utun9"});
  ASSERT_TRUE(add);
  // The first texts have the prefix and newline that `ip route` puts around the reason; neither
  // may reach the result.
  EXPECT_EQ(MacRouteError(*add, "RTNETLINK answers: File exists\n"), "File exists");
  EXPECT_EQ(MacRouteError(*add, "RTNETLINK answers: No such process\n"), "not in table");
  EXPECT_EQ(MacRouteError(*add, "RTNETLINK answers: No such file or directory\n"),
            "not in table");
  // A gateway Linux finds invalid and a network it can't reach share one macOS wording.
  EXPECT_EQ(MacRouteError(*add, "Error: Nexthop has invalid gateway.\n"),
            "Network is unreachable");
  EXPECT_EQ(MacRouteError(*add, "RTNETLINK answers: Network is unreachable\n"),
            "Network is unreachable");
  // A missing device is reported as a bad address, with the name of the interface the request
  // asked for.
  EXPECT_EQ(MacRouteError(*add, "Cannot find device \"utun9\"\n"), "bad address: utun9");
  // The kernel's own reasons, as the routing socket gives them.
  EXPECT_EQ(MacRouteError(*add, "File exists"), "File exists");
  EXPECT_EQ(MacRouteError(*add, "No such process"), "not in table");
  // A scoped route's table exists only while it holds a route: deleting from a missing one is
  // deleting a missing route.
  EXPECT_EQ(MacRouteError(*add, "FIB table does not exist"), "not in table");
  EXPECT_EQ(MacRouteError(*add, "Nexthop has invalid gateway"), "Network is unreachable");
  // This reason reads the same on both systems and comes back unchanged.
  EXPECT_EQ(MacRouteError(*add, "Invalid argument"), "Invalid argument");
}

}  // namespace
}  // namespace trelm::standin
