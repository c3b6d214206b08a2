// The parsers of route's output, on texts as macOS prints them.
#include <gtest/gtest.h>

#include "hostnet/route_change.h"
#include "hostnet/route_lookup.h"

namespace trelm::hostnet {
namespace {

// Shared by the default-route test and the first selection case. Its last two lines are a table
// with no colons, so the hop count there has to be found by column, not by key.
constexpr std::string_view kDefaultRoute =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0 \n";

TEST(ParseDefaultRouteTest, ReadsGatewayAndInterface) {
  auto route = detail::ParseDefaultRouteDarwin(kDefaultRoute);
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(*route, (DefaultRoute{"192.168.1.1", "en0"}));

  auto later_wins = detail::ParseDefaultRouteDarwin(
      "gateway: 10.0.0.1\ninterface: en0\ngateway: 10.0.0.2 extra\ninterface: utun3\n");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(*later_wins, (DefaultRoute{"10.0.0.2", "utun3"}));
}

TEST(ParseDefaultRouteTest, NeedsBothLines) {
  // A gateway alone is not a default route. The error quotes the output with the surrounding
  // spaces and blank lines trimmed, so the two leading spaces and both newlines are gone from the
  // message.
  auto no_interface = detail::ParseDefaultRouteDarwin("  gateway: 192.168.1.1\n\n");
  ASSERT_FALSE(no_interface);
  EXPECT_EQ(no_interface.error().message(),
            "could not parse the default route: \"gateway: 192.168.1.1\"");

  // "interface:" must be a field of its own, and a key alone sets nothing.
  auto glued = detail::ParseDefaultRouteDarwin("gateway: 10.0.0.1\ninterface:en0\n");
  EXPECT_FALSE(glued);
  auto bare = detail::ParseDefaultRouteDarwin("gateway: 10.0.0.1\ninterface:\n");
  EXPECT_FALSE(bare);
}

TEST(ParseRouteSelectionTest, ReadsTheRecognisedKeys) {
  struct Case {
    std::string_view output;
    // Fields a case leaves out keep their defaults, and the whole struct is compared, so a field
    // set by mistake fails the case too.
    DarwinRouteSelection want;
  };
  const Case cases[] = {
      {kDefaultRoute, {.gateway = "192.168.1.1", .interface = "en0", .destination = "default"}},
      {"   route to: 10.99.0.1\ndestination: 10.99.0.0\n  interface: utun7\n"
       "      flags: <UP,DONE,STATIC,PRCLONING>\n",
       {.interface = "utun7", .destination = "10.99.0.0"}},
      {"    gateway: fe80::1%en0\n  interface: en0\n", {.gateway = "fe80::1%en0", .interface = "en0"}},
      {"flags: <UP,DONE,REJECT,STATIC>\n", {.reject = true}},
      {"      flags: <UP,DONE,STATIC,BLACKHOLE>\n", {}},
      // A host route of its own, with a hop count.
      {"   route to: 203.0.113.9\ndestination: 203.0.113.9\n  interface: en5\n"
       "      flags: <UP,HOST,DONE,STATIC>\n"
       " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
       "       0         0         0         0         0         7      1500         0 \n",
       {.interface = "en5", .destination = "203.0.113.9", .host = true, .hopcount = 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto selection = ParseDarwinRouteSelection(c.output);
    // An ASSERT leaves the whole test, so the cases after a failed parse do not run; a mere
    // mismatch below lets the loop go on.
    ASSERT_TRUE(selection) << selection.error().message();
    EXPECT_EQ(*selection, c.want);
  }
}

TEST(ParseRouteSelectionTest, FailsWithoutAnyRecognisedKey) {
  // The line does hold "route:", but that is not a recognised key, so the parse fails instead of
  // returning an empty selection.
  auto empty = ParseDarwinRouteSelection("route: writing to routing socket: not in table\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "parse route selection: \"route: writing to routing socket: not in table\"");
  // Keys are matched with their case, so "Gateway:" does not count as "gateway:".
  EXPECT_FALSE(ParseDarwinRouteSelection("Gateway: 10.0.0.1\nno colon here\n"));
}

TEST(RouteFailureTest, ClassifiesTheReason) {
  struct Case {
    std::string_view output;
    // Points at the expected sentinel so that the loop can compare addresses; with null, both
    // sentinel checks below must come out false.
    const base::Sentinel* sentinel;  // null: a plain failure
    std::string_view message;
  };
  // The reason is matched in any case, as "Not In Table" shows. The message is a prefix chosen by
  // the reason, followed by the full output without its trailing newline.
  const Case cases[] = {
      {"route: writing to routing socket: File exists\n"
       "add net 10.98.0.0: gateway lo0: File exists\n",
       &ErrDarwinRouteExists,
       "the route already exists: route: writing to routing socket: File exists\n"
       "add net 10.98.0.0: gateway lo0: File exists"},
      {"route: writing to routing socket: not in table\ndelete net 10.97.0.0: not in table\n",
       &ErrDarwinRouteNotInTable,
       "the route is not in the table: route: writing to routing socket: not in table\n"
       "delete net 10.97.0.0: not in table"},
      {"delete host 10.1.2.3: Not In Table", &ErrDarwinRouteNotInTable,
       "the route is not in the table: delete host 10.1.2.3: Not In Table"},
      {"route: bad address: x\n", nullptr, "route failed: route: bad address: x"},
      // The last reason wins: a later "gateway ..." part or a line without ": " keeps it.
      {"route: writing to routing socket: File exists\nadd net 10.0.0.0: gateway utun3\n"
       "done\n",
       &ErrDarwinRouteExists, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto failure = DarwinRouteFailure(c.output);
    // DarwinRouteFailure returns a status, so a recognised failure converts to false.
    ASSERT_FALSE(failure);
    // Both sentinels are checked in each case, so an error that matched the two at once would be
    // caught.
    EXPECT_EQ(base::Is(failure.error(), ErrDarwinRouteExists),
              c.sentinel == &ErrDarwinRouteExists);
    EXPECT_EQ(base::Is(failure.error(), ErrDarwinRouteNotInTable),
              c.sentinel == &ErrDarwinRouteNotInTable);
    // An empty message means the case is about the classification alone.
    if (!c.message.empty()) {
      EXPECT_EQ(failure.error().message(), c.message);
    }
  }
}

TEST(RouteFailureTest, SuccessLinesAreNoFailure) {
  // "gateway utun7" also follows a ": ", where a reason would stand, and must not be taken for
  // one. Empty output, a trailing blank line and a line with no ": " count as success as well.
  for (std::string_view output : {"", "add net 10.99.0.0: gateway utun7\n",
                                  "change host 1.2.3.4: gateway 10.0.0.1\n\n",
                                  "delete net 10.96.0.0\n"}) {
    SCOPED_TRACE(output);
    EXPECT_TRUE(DarwinRouteFailure(output));
  }
}

TEST(ScopedRouteMissingTest, LooksForNotInTableInAnyCase) {
  // The check works on the error's text, so the reason is found behind the "exit status 1: "
  // prefix. A different reason, such as a bad address, is not a missing route.
  EXPECT_TRUE(IsScopedRouteMissing(
      base::Error("exit status 1: route: writing to routing socket: Not In Table")));
  EXPECT_FALSE(IsScopedRouteMissing(base::Error("exit status 68: route: bad address: en9")));
}

}  // namespace
}  // namespace trelm::hostnet
