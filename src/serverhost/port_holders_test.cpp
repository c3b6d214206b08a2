/*
 * Feeds literal ss and cgroup text to the parsers, so the tests need no real listeners or
 * services.
 */
#include "serverhost/port_holders.h"

#include <gtest/gtest.h>

namespace trelm::serverhost {
namespace {

TEST(ParseSSListeners, ReadsEveryAddressFormAndEveryHolder) {
  // Covers wildcard, IPv4 and bracketed IPv6 addresses, a line with two holders, a port that
  // merely starts with 443, and lines with no address.
  const std::string output =
      "LISTEN 0 4096 *:443 *:* users:((\"sing-box\",pid=812,fd=7))\n"
      "LISTEN 0 4096 0.0.0.0:443 0.0.0.0:* users:((\"nginx\",pid=90,fd=6),(\"nginx\",pid=91,fd=6))\n"
      "LISTEN 0 4096 [::]:443 [::]:* users:((\"sing-box\",pid=812,fd=8))\n"
      "LISTEN 0 4096 127.0.0.1:4430 0.0.0.0:* users:((\"other\",pid=5,fd=3))\n"
      "LISTEN 0 4096 127.0.0.1:51781 0.0.0.0:* users:((\"trelm\",pid=77,fd=3))\n"
      "garbage line without a colon (\"x\",pid=1\n"
      "\n";
  // sing-box is expected twice because it holds two of the matching lines; the order is that of
  // the output.
  EXPECT_EQ(parseSSListeners(output, 443),
            (std::vector<portHolder>{{812, "sing-box", ""}, {90, "nginx", ""}, {91, "nginx", ""},
                                     {812, "sing-box", ""}}));
  EXPECT_EQ(parseSSListeners(output, 51781), (std::vector<portHolder>{{77, "trelm", ""}}));
  // 44 is only the start of 443, and a port must match in full.
  EXPECT_TRUE(parseSSListeners(output, 44).empty());
  // The port matches, but the holder has no pid to report.
  EXPECT_TRUE(parseSSListeners("LISTEN 0 1 *:443 *:* users:((\"x\",fd=3))", 443).empty());
}

TEST(PortHolder, Text) {
  EXPECT_EQ((portHolder{812, "sing-box", "trelm-server.service"}).Text(),
            "sing-box (pid 812, trelm-server.service)");
  EXPECT_EQ((portHolder{9, "nginx", ""}).Text(), "nginx (pid 9)");
}

TEST(UnitFromCgroup, TakesTheInnermostServiceOfTheFirstLineThatNamesOne) {
  // The payload row has a part after the service, and the pids row has a line without a service
  // that must not end the search.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0::/system.slice/trelm-server.service\n", "trelm-server.service"},
      {"0::/system.slice/trelm-server.service/payload\n", "trelm-server.service"},
      {"12:pids:/user.slice\n0::/system.slice/nginx.service\n", "nginx.service"},
      {"0::/system.slice/a.service/b.service\n", "b.service"},
      {"0::/user.slice/user-0.slice/session-1.scope\n", ""},
      {"", ""},
  };
  for (const auto& [text, unit] : cases) EXPECT_EQ(unitFromCgroup(text), unit) << text;
}

}  // namespace
}  // namespace trelm::serverhost
