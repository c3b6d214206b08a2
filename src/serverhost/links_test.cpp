/*
 * Checks the link and text builders against exact strings, mostly in tables of input and expected
 * output. The server records are built in place with just the fields a case needs, and no files or
 * network are involved. Encoded links are not spelled out: the tests decode them again or encode
 * the expected link themselves, so they don't depend on the form of the code.
 */
#include "serverhost/links.h"

#include <gtest/gtest.h>

#include "trelmlink/code.h"

namespace trelm::serverhost {
namespace {

// Covers the edges of the split: a lone colon, a missing host, IPv6 brackets, a port that is no
// number, and a number without a colon, which is not taken as a port.
TEST(ServerLinks, ListenPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":", ""},           {":9999", "9999"},      {"0.0.0.0:443", "443"}, {"[::1]:8443", "8443"},
      {"9999", ""},        {"host:abc", "abc"},    {"", ""},
  };
  for (const auto& [listen, port] : cases) EXPECT_EQ(listenPort(listen), port) << listen;
}

TEST(ServerLinks, FirewallHintsAndUfwRules) {
  struct Case {
    serverConfig cfg;
    std::string hint;
    std::vector<std::string> rules;
  };
  // Ports of 0 and -1 both show as 443. In the last case the type is empty and the listen text has
  // no colon, so there is no hint but still a 443/tcp rule.
  const std::vector<Case> cases = {
      {{.Type = "reality", .Port = 8443, .Link = "l", .UDPLink = "u"},
       "if the VPS has a firewall, open TCP 8443 and UDP 8443 (UDP carries the hysteria2 lane; both "
       "ufw and the cloud security group); ufw: sudo ufw allow 8443/tcp && sudo ufw allow 8443/udp",
       {"8443/tcp", "8443/udp"}},
      {{.Type = "reality", .Port = 0, .Link = "l"},
       "if the VPS has a firewall, open TCP 443 (both ufw and the cloud security group); ufw: sudo "
       "ufw allow 443/tcp",
       {"443/tcp"}},
      {{.Type = "hysteria2", .Port = -1, .Link = "l"},
       "if the VPS has a firewall, open UDP 443 (hysteria2 runs over QUIC/UDP; both ufw and the "
       "cloud security group); ufw: sudo ufw allow 443/udp",
       {"443/udp"}},
      {{.Type = "brook", .Listen = ":9999", .Password = "p"},
       "if the VPS has a firewall, make sure TCP 9999 is open; with ufw: sudo ufw allow 9999/tcp",
       {"9999/tcp"}},
      {{.Listen = "9999", .Password = "p"}, "", {"443/tcp"}},
  };
  // Hint and rules are checked on the same record, so that the two can't drift apart on ports or
  // protocols.
  for (const auto& c : cases) {
    EXPECT_EQ(serverFirewallHintFor(c.cfg), c.hint);
    EXPECT_EQ(serverUFWRules(c.cfg), c.rules);
  }
}

TEST(ServerLinks, TrelmServerLink) {
  struct Case {
    std::string host;
    serverConfig cfg;
    std::string brook;  // the bare link inside, when it succeeds
    std::string error;
  };
  // The password holds "+", "&" and a space, each of which would change meaning in a query if left
  // unescaped.
  const serverConfig brook{.Listen = ":9999", .Password = "a+b&c d"};
  // The spaces around the first host are trimmed, and the IPv6 address gives the same link with
  // and without brackets. The last case has a good host, so it fails on the listen text alone.
  const std::vector<Case> cases = {
      {" 1.2.3.4 ", brook, "brook://server?server=1.2.3.4%3A9999&password=a%2Bb%26c+d", ""},
      {"2001:db8::1", brook, "brook://server?server=%5B2001%3Adb8%3A%3A1%5D%3A9999&password=a%2Bb%26c+d", ""},
      {"[2001:db8::1]", brook, "brook://server?server=%5B2001%3Adb8%3A%3A1%5D%3A9999&password=a%2Bb%26c+d", ""},
      {"", brook, "", "host must not be empty"},
      {"https://vps.example", brook, "", "host takes just a public address or domain, with no scheme"},
      {"1.2.3.4:443", brook, "",
       "host must not carry a port; the port comes from the server's listen (:9999)"},
      {"1.2.3.4", {.Listen = "9999", .Password = "p"}, "",
       "the port could not be derived from listen=\"9999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto link = trelmServerLink(c.host, c.cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(link) << link.error().message();
      EXPECT_TRUE(link->starts_with("trelm://"));
      // Decoding gives back the bare link, which shows the escaping without fixing the encoded
      // text.
      EXPECT_EQ(mustDecodeTrelmLink(*link), c.brook);
    } else {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().message(), c.error);
    }
  }
}

TEST(ServerLinks, VlessUUID) {
  EXPECT_EQ(uuidFromVlessLink("vless://abc@h:1?x=1"), "abc");
  EXPECT_EQ(uuidFromVlessLink("hysteria2://pw@h:1"), "");
  EXPECT_EQ(uuidFromVlessLink("vless://nohost"), "");
  // The second "@" sits in the query and must stay, so only the text before the first one is
  // replaced.
  EXPECT_EQ(swapVlessUUID("vless://abc@h:1?x=@", "new"), "vless://new@h:1?x=@");
  // Without an "@" there is no UUID to replace, and the text comes back as it was.
  EXPECT_EQ(swapVlessUUID("vless://nohost", "new"), "vless://nohost");
  EXPECT_EQ(swapVlessUUID("hysteria2://pw@h:1", "new"), "hysteria2://pw@h:1");
}

TEST(ServerLinks, LinkURLHost) {
  EXPECT_EQ(linkURLHost("vless://u@1.2.3.4:443?a=b"), "1.2.3.4");
  EXPECT_EQ(linkURLHost("vless://u@[2001:db8::1]:443"), "2001:db8::1");
  // The host keeps its upper-case letters.
  EXPECT_EQ(linkURLHost("vless://u@VPS.example.com:443"), "VPS.example.com");
  // A port that is no number, like the broken percent escape below, makes the parse fail, which
  // shows as an empty host.
  EXPECT_EQ(linkURLHost("vless://u@h:notaport"), "");
  EXPECT_EQ(linkURLHost("%zz"), "");
}

TEST(ServerLinks, RandomPasswordIs32UrlSafeCharacters) {
  // The output is random, so several draws give a stray character more chances to turn up.
  for (int i = 0; i < 20; ++i) {
    auto pw = randomPassword();
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 32u);
    // The alphabet is the URL-safe one, with "-" and "_"; padding with "=" would fail here too.
    EXPECT_EQ(pw->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST(ServerLinks, SetupLines) {
  EXPECT_EQ(setupCommand("trelm://m", ""), "sudo trelm setup 'trelm://m'");
  // The UDP link follows its flag, ahead of the main link.
  EXPECT_EQ(setupCommand("trelm://m", "trelm://u"), "sudo trelm setup --udp 'trelm://u' 'trelm://m'");
  // A blank UDP link must not leave an empty --udp option in the command.
  EXPECT_EQ(setupCommandLine("trelm://m", "  "), "sudo trelm setup 'trelm://m'");

  const serverConfig tcp_only{.Type = "reality", .Link = "vless://u@1.2.3.4:443"};
  EXPECT_EQ(clientSetupText(tcp_only), trelmlink::Encode(tcp_only.Link) + "\n");
  // Differs from tcp_only in the UDP link alone, so that field is what turns the bare code into a
  // full command.
  serverConfig both = tcp_only;
  both.UDPLink = "hysteria2://p@1.2.3.4:443";
  EXPECT_EQ(clientSetupText(both),
            "🔀 reality (TCP, covert) + hysteria2 (UDP, fast) are ready. One command configures "
            "the client for both (split by kind: safe and fast):\n  sudo trelm setup --udp '" +
                trelmlink::Encode(both.UDPLink) + "' '" + trelmlink::Encode(both.Link) + "'\n");
}

TEST(ServerLinks, DriftNote) {
  EXPECT_EQ(linkHostDriftNote("1.2.3.4", "5.6.7.8"),
            "Note: the links use 1.2.3.4, but this server's public IP is now 5.6.7.8. If its IP "
            "changed, move the links (same keys; each device then adds the new link once):\n  "
            "sudo trelm server link --host 5.6.7.8");
  // No note when the address still matches, when the link uses a domain, or when no public address
  // was detected.
  EXPECT_EQ(linkHostDriftNote("1.2.3.4", "1.2.3.4"), "");
  EXPECT_EQ(linkHostDriftNote("vps.example.com", "5.6.7.8"), "");
  EXPECT_EQ(linkHostDriftNote("1.2.3.4", ""), "");
}

// An encoded link comes back bare, and text that does not decode is returned as it is, without an
// error.
TEST(ServerLinks, MustDecodeTrelmLink) {
  EXPECT_EQ(mustDecodeTrelmLink(trelmlink::Encode("vless://u@h:1")), "vless://u@h:1");
  EXPECT_EQ(mustDecodeTrelmLink("not a code"), "not a code");
}

}  // namespace
}  // namespace trelm::serverhost
