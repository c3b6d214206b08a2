#include "core/state/captive_sign_in.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route_get.h"

namespace trelm::menu {
namespace {

// What the stand-in of the route program prints for "route -n get default" on a machine whose
// Linux default route has this gateway.
std::string standinDefaultRoute(const std::string& gateway, bool ipv6 = false) {
  // The gateway is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  const std::string routes = ipv6 ? R"([{"dst":"default","gateway":")" + gateway +
                                        R"(","dev":"en0","protocol":"ra","flags":[]}])"
                                  : R"([{"dst":"default","gateway":")" + gateway +
                                        R"(","dev":"en0","flags":[]}])";
  const auto parsed = standin::ParseRoutes(nlohmann::json::parse(routes), ipv6);
  const auto links = standin::ParseLinks(nlohmann::json::parse(
      R"([{"ifindex":2,"ifname":"en0","flags":["UP"],"mtu":1500,"link_type":"ether","addr_info":[]}])"));
  auto request = standin::ParseRouteArgs(
      ipv6 ? std::vector<std::string>{"-n", "get", "-inet6", "default"}
           : std::vector<std::string>{"-n", "get", "default"});
  // A failed step gives an empty text, which wifiSignInURL reads as none, just like a refused
  // gateway.
  if (!parsed || !links || !request) return "";
  const auto route = standin::SelectRoute(*parsed, *request, 0);
  if (!route) return "";
  return standin::FormatRouteGet(*request, *route, *links);
}

TEST(WifiSignInURL, OnTheStandInsOutput) {
  EXPECT_EQ(wifiSignInURL(standinDefaultRoute("192.168.1.1")), "http://192.168.1.1/");
  EXPECT_EQ(wifiSignInURL(standinDefaultRoute("10.0.0.1")), "http://10.0.0.1/");
  EXPECT_EQ(wifiSignInURL(standinDefaultRoute("172.31.255.1")), "http://172.31.255.1/");
  EXPECT_EQ(wifiSignInURL(standinDefaultRoute("8.8.8.8")), std::nullopt);
  const std::string six = standinDefaultRoute("fe80::1", true);
  // Asserted first so that the none below comes from refusing the IPv6 value and not from a
  // missing gateway line.
  ASSERT_NE(six.find("gateway: fe80::1%en0"), std::string::npos) << six;
  EXPECT_EQ(wifiSignInURL(six), std::nullopt);
}

TEST(WifiSignInURL, LineRules) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n",
       "http://192.168.1.1/"},
      {"gateway:192.168.1.1\n", "http://192.168.1.1/"},
      {"gateway : 192.168.1.1\n", "http://192.168.1.1/"},
      {"\tgateway:\t192.168.1.1\t\n", "http://192.168.1.1/"},
      {"    Gateway: 192.168.1.1\n", std::nullopt},
      {"gateway: 10.0.0.1\ngateway: 8.8.8.8\n", std::nullopt},
      {"gateway: 8.8.8.8\ngateway: 10.0.0.1\n", "http://10.0.0.1/"},
      {"gateway: 192.168.1.1\ngateway:\n", "http://192.168.1.1/"},  // one piece: skipped
      {"gateway: 192.168.1.1\n:\n", "http://192.168.1.1/"},
      {"gateway: 192.168.001.001\n", "http://192.168.001.001/"},
      {"gateway: fe80::1%en0\n", std::nullopt},
      {"", std::nullopt},
      {"   route to: default\n  interface: en0\n", std::nullopt},
      {"gateway: 192.168.1.1 extra\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wifiSignInURL(c.output), c.want) << c.output;
}

TEST(IsPrivateIPv4, Ranges) {
  // The neighbours of each edge are tried, such as 100.63 and 100.128 around 64 to 127.
  // "10.0.0.1." must fail, so the empty piece after the last dot has to count as a fifth. "-10"
  // fits the length limit and fails on its sign, while "010" reads as decimal 10.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},          {"10.255.255.255", true},    {"100.64.0.1", true},
      {"100.127.255.254", true},   {"100.128.0.1", false},      {"100.63.0.1", false},
      {"169.254.1.1", true},       {"169.253.0.1", false},      {"172.16.0.1", true},
      {"172.31.0.1", true},        {"172.32.0.1", false},       {"172.15.0.1", false},
      {"192.168.0.1", true},       {"192.169.0.1", false},      {"192.168.001.001", true},
      {"8.8.8.8", false},          {"192.168.1", false},        {"192.168.1.256", false},
      {"10.0.0.1x", false},        {"10..0.1", false},          {"1000.0.0.1", false},
      {"", false},                 {"10.0.0.1.", false},        {"010.0.0.1", true},
      {"-10.0.0.1", false},        {"10.0.0.+1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isPrivateIPv4(text), want) << text;
}

}  // namespace
}  // namespace trelm::menu
