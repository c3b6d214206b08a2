/*
 * Feeds literal samples of command output to the three readers and compares their answers, without
 * running any command.
 */
#include "macnetprobe/macnetprobe.h"

#include <gtest/gtest.h>

namespace trelm::macnetprobe {
namespace {

TEST(ConnectedNetworkService, NamesTheFirstConnectedService) {
  struct Case {
    const char* output;
    // The first case skips a disconnected service and takes the quoted text as the name. The
    // second has no quotes, so what follows the status is the name, with its runs of blanks and
    // its tab each reduced to one space.
    const char* want;
  } cases[] = {
      {"Available network connection services in the current set (*=enabled):\n"
       "* (Disconnected)   1C2D3E4F-0000 PPP --> L2TP       \"Office VPN\"       [PPP:L2TP]\n"
       "* (Connected)      5A6B7C8D-0000 VPN (com.wireguard.macos) \"Home WG\"  [VPN:com.wireguard.macos]\n",
       "Home WG"},
      {"* (Connecting)   ABC   IPSec    corp\tvpn  \n", "ABC IPSec corp vpn"},
      {"* (Disconnected)  ABC \"Off\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ConnectedNetworkService(c.output), c.want);
  }
}

TEST(SystemProxyEnabled, NeedsAnEnabledLineWithBlanksAroundTheColon) {
  EXPECT_TRUE(SystemProxyEnabled("<dictionary> {\n  HTTPEnable : 0\n  SOCKSEnable : 1\n}\n"));
  // `HTTPEnable:1` has no blanks around its colon and so does not count, which leaves only the
  // zero.
  EXPECT_FALSE(SystemProxyEnabled("<dictionary> {\n  HTTPEnable:1\n  HTTPSEnable : 0\n}\n"));
  EXPECT_TRUE(SystemProxyEnabled("  HTTPSEnable : 1  \n"));
}

TEST(HasTailscaleOverlayRoute, MatchesOverlayRoutesAtLineStart) {
  EXPECT_TRUE(HasTailscaleOverlayRoute("Destination  Gateway\n100.64/10   link#20  UCS  utun3\n"));
  EXPECT_TRUE(HasTailscaleOverlayRoute("  100.100.100.100    link#20  UHWIi utun3\n"));
  EXPECT_TRUE(HasTailscaleOverlayRoute("100.64.0.0/10 link#20\n"));
  EXPECT_FALSE(HasTailscaleOverlayRoute("default 192.168.1.1 UGScg en0\n100.64.1.2 link UH utun3\n"));
  EXPECT_FALSE(HasTailscaleOverlayRoute("x 100.64/10 link#20\n"));
}

}  // namespace
}  // namespace trelm::macnetprobe
