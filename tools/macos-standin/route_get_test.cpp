/*
 * Checks which route a lookup selects and the exact text of the reply, using JSON in the form `ip`
 * prints instead of a live system. The fixture's Get follows RouteGet's path from arguments
 * through SelectRoute to FormatRouteGet, but returns the text, or the reason there is none, for
 * comparison. Its routes overlap on purpose, so one address often matches several and the expected
 * reply shows which rule decided. IPv6 has its own test with its own routes.
 */
#include "route_get.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace trelm::standin {
namespace {

// `ip -j -4 route show table all` and `ip -j addr show` of a machine with a default route on
// en0, a capture route into utun7, a scoped default on en0 and a reject route.
constexpr char kRoutes[] = R"([
  {"dst":"default","gateway":"192.168.1.1","dev":"en0","flags":[]},
  {"dst":"10.99.0.0/24","dev":"utun7","scope":"link","flags":[]},
  {"dst":"192.168.1.0/24","dev":"en0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.23","flags":[]},
  {"type":"unreachable","dst":"10.50.0.0/16","flags":[]},
  {"dst":"default","gateway":"192.168.1.1","dev":"en0","table":"1002","flags":[]},
  {"dst":"0.0.0.0/1","dev":"utun7","flags":[]},
  {"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]}
])";
// The indexes have to agree with the ones Get uses, and the MTUs differ so that a metrics line
// also shows which link was looked up.
constexpr char kLinks[] = R"([
  {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":16384,"link_type":"loopback","addr_info":[]},
  {"ifindex":2,"ifname":"en0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,"link_type":"ether","addr_info":[]},
  {"ifindex":7,"ifname":"utun7","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],"mtu":1380,"link_type":"none","addr_info":[]}
])";

constexpr char kMetrics[] =
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";

// Only the MTU varies, padded to eight columns. The hop count is a fixed 0, so this suits replies
// that show no metric.
std::string Metrics(int mtu) {
  return fmt::format("{}       0         0         0         0         0         0  {:>8}         0 \n",
                     kMetrics, mtu);
}

class RouteGetTest : public testing::Test {
 protected:
  // The reply route would print, or "not in table".
  std::string Get(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", "get"});
    auto request = ParseRouteArgs(args);
    if (!request) return "bad arguments: " + request.error().message;
    // Takes the place of RouteGet's link lookup. Other interfaces, such as lo0, get 0, and no
    // scoped route in the fixture belongs to them.
    const int scope_index = request->ifscope == "en0" ? 2 : request->ifscope == "utun7" ? 7 : 0;
    const auto route = SelectRoute(*routes_, *request, scope_index);
    if (!route) return "not in table";
    return FormatRouteGet(*request, *route, *links_);
  }

  base::Result<std::vector<LinuxRoute>> routes_ = ParseRoutes(nlohmann::json::parse(kRoutes), false);
  base::Result<std::vector<LinuxLink>> links_ = ParseLinks(nlohmann::json::parse(kLinks));
};

TEST_F(RouteGetTest, DefaultRouteInMacLayout) {
  EXPECT_EQ(Get({"default"}),
            "   route to: default\n"
            "destination: default\n"
            "       mask: default\n"
            "    gateway: 192.168.1.1\n"
            "  interface: en0\n"
            "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n" +
                Metrics(1500));
}

TEST_F(RouteGetTest, LongestPrefixWinsAndInterfaceRoutesHaveNoGateway) {
  EXPECT_EQ(Get({"10.99.0.1"}),
            "   route to: 10.99.0.1\n"
            "destination: 10.99.0.0\n"
            "       mask: 255.255.255.0\n"
            "  interface: utun7\n"
            "      flags: <UP,DONE,STATIC>\n" +
                Metrics(1380));
  EXPECT_NE(Get({"8.8.8.8"}).find("  interface: utun7\n"), std::string::npos)
      << "0.0.0.0/1 is longer than the default route";
  EXPECT_NE(Get({"192.168.1.40"}).find("      flags: <UP,DONE,CLONING>\n"), std::string::npos);
}

TEST_F(RouteGetTest, ScopedLookupSeesOnlyTheInterfacesScopedRoutes) {
  const std::string scoped = Get({"-ifscope", "en0", "8.8.8.8"});
  EXPECT_NE(scoped.find("  interface: en0\n"), std::string::npos) << scoped;
  EXPECT_NE(scoped.find("<UP,GATEWAY,DONE,STATIC,PRCLONING,IFSCOPE>"), std::string::npos);
  // The main table's longer routes through the interface do not count in a scoped lookup.
  const std::string on_link = Get({"-ifscope", "en0", "192.168.1.40"});
  EXPECT_NE(on_link.find("destination: default\n"), std::string::npos) << on_link;
  EXPECT_EQ(Get({"-ifscope", "utun7", "10.99.0.9"}), "not in table");
  EXPECT_EQ(Get({"-ifscope", "utun7", "8.8.8.8"}), "not in table");
  EXPECT_EQ(Get({"-ifscope", "lo0", "8.8.8.8"}), "not in table");
}

TEST_F(RouteGetTest, RejectAndLocalRoutes) {
  // The /16 beats the /1 that also covers the address. The route names no device, so the loopback
  // supplies both the interface line and the MTU of 16384.
  EXPECT_EQ(Get({"10.50.3.4"}),
            "   route to: 10.50.3.4\n"
            "destination: 10.50.0.0\n"
            "       mask: 255.255.0.0\n"
            "    gateway: 127.0.0.1\n"
            "  interface: lo0\n"
            "      flags: <UP,REJECT,DONE,STATIC>\n" +
                Metrics(16384));
  EXPECT_EQ(Get({"127.0.0.1"}),
            "   route to: 127.0.0.1\n"
            "destination: 127.0.0.1\n"
            "  interface: lo0\n"
            "      flags: <UP,HOST,DONE,LOCAL>\n" +
                Metrics(16384));
}

TEST(RouteGetSixTest, LinkLocalGatewayCarriesItsInterface) {
  // The default route's metric of 1024 must not appear as a hop count, which the expected 0 in the
  // metrics line confirms. Its `ra` protocol keeps STATIC out of the flags.
  const auto routes = ParseRoutes(nlohmann::json::parse(R"([
    {"dst":"default","gateway":"fe80::1","dev":"en0","protocol":"ra","metric":1024,"flags":[]},
    {"dst":"2001:db8::/32","dev":"en0","metric":256,"flags":[]}])"), true);
  const auto links = ParseLinks(nlohmann::json::parse(kLinks));
  ASSERT_TRUE(routes && links);
  auto request = ParseRouteArgs({"-n", "get", "-inet6", "2a00::1"});
  ASSERT_TRUE(request);
  auto route = SelectRoute(*routes, *request, 0);
  ASSERT_TRUE(route);
  EXPECT_EQ(FormatRouteGet(*request, *route, *links),
            "   route to: 2a00::1\n"
            "destination: default\n"
            "       mask: default\n"
            "    gateway: fe80::1%en0\n"
            "  interface: en0\n"
            "      flags: <UP,GATEWAY,DONE,PRCLONING>\n" +
                Metrics(1500));
  // This address falls inside the /32, whose 32 one bits fill the first two 16-bit groups of the
  // mask.
  request = ParseRouteArgs({"-n", "get", "-inet6", "2001:db8::5"});
  ASSERT_TRUE(request);
  route = SelectRoute(*routes, *request, 0);
  ASSERT_TRUE(route);
  EXPECT_NE(FormatRouteGet(*request, *route, *links).find("       mask: ffff:ffff::\n"),
            std::string::npos);
}

}  // namespace
}  // namespace trelm::standin
