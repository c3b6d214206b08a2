/*
 * Runs the digest match and the server lookup through two tables of cases. The digests come from
 * config::TransportDigest itself, so the cases pin down which links are compared and not the
 * digest's format. Links and hosts are plain strings, and nothing is started or contacted.
 */
#include "guardian/match/running_server.h"

#include <gtest/gtest.h>

#include "config/digest.h"

namespace trelm::guardian {
namespace {

const std::string kTokyo = "vless://u@tokyo.example:443?security=reality&pbk=K&sid=1&sni=a.example";
const std::string kTokyoUDP = "hysteria2://pw@tokyo.example:8443/";
// The capitals in the host make the lookup for "  osaka.example " differ from the link in both
// letter case and spaces.
const std::string kOsaka = "vless://u@Osaka.Example:443?security=reality&pbk=K&sid=1&sni=a.example";

// In the third case the UDP link is empty, so only the main link's digest is tried and the pair's
// digest fails. In the fourth the UDP link is not empty, so the comparison with the main link
// alone is enough to accept it.
TEST(MatchesPrimaryTransport, BothLinksOrTheMainLinkAloneWhenAUDPLinkIsSet) {
  struct Case {
    const char* name;
    std::string udp;
    std::string digest;
    bool want;
  } cases[] = {
      {"both links", kTokyoUDP, config::TransportDigest(kTokyo, kTokyoUDP), true},
      {"main alone of a pair", kTokyoUDP, config::TransportDigest(kTokyo, ""), true},
      {"pair digest without a UDP link", "", config::TransportDigest(kTokyo, kTokyoUDP), false},
      {"UDP equal to the main link counts as none", kTokyo, config::TransportDigest(kTokyo, ""), true},
      {"another server", "", config::TransportDigest(kOsaka, ""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPrimaryTransport(kTokyo, c.udp, c.digest), c.want) << c.name;
}

TEST(RunningServerForTransport, OneServerByDigestOrHostNeverAnAmbiguousOne) {
  const std::vector<config::Server> servers = {{.name = "tokyo", .link = kTokyo, .udp = kTokyoUDP},
                                               {.name = "osaka", .link = kOsaka}};
  // The twins differ only in name, so whatever fits one fits both and the lookup must return none,
  // by digest as well as by host.
  const std::vector<config::Server> twins = {{.name = "a", .link = kTokyo}, {.name = "b", .link = kTokyo}};
  struct Case {
    const char* name;
    std::vector<config::Server> servers;
    std::string mode, host, digest;
    std::string want;  // empty: none
  } cases[] = {
      {"proxy mode, both links", servers, "proxy", "", config::TransportDigest(kTokyo, kTokyoUDP), "tokyo"},
      {"proxy mode, main link alone", servers, "proxy", "", config::TransportDigest(kTokyo, ""), "tokyo"},
      {"other mode compares the main link only", servers, "direct", "", config::TransportDigest(kTokyo, kTokyoUDP), ""},
      {"other mode, main link", servers, "direct", "", config::TransportDigest(kTokyo, ""), "tokyo"},
      {"two servers with one link", twins, "proxy", "", config::TransportDigest(kTokyo, ""), ""},
      {"host ignoring case and spaces", servers, "proxy", "  osaka.example ", "", "osaka"},
      {"no digest, no host", servers, "proxy", "", "", ""},
      {"no digest, two servers on one host", twins, "proxy", "tokyo.example", "", ""},
      {"empty list", {}, "proxy", "tokyo.example", "", ""},
  };
  for (const Case& c : cases) {
    auto found = RunningServerForTransport(c.servers, c.mode, c.host, c.digest);
    // An empty name can stand for no match because every server in the tables has a name.
    EXPECT_EQ(found ? found->name : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace trelm::guardian
