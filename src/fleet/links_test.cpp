/*
 * Runs both link functions over tables of inputs and exact outputs. A row expects either a result
 * or an error text, and the loop after each table branches on which of them is filled in. Whole
 * strings are compared, so a reordered query or a lost fragment fails just as a wrong user does.
 */
#include "fleet/links.h"

#include <gtest/gtest.h>

namespace trelm::fleet {
namespace {

// Has both the uuid and the password, so a case that uses it and expects an error fails because of
// the server's links.
const Credential kMember{.uuid = "6f1c2b0e-4d1a-4c8e-9b7a-1d2e3f405162",
                         .hy2_password = "00112233445566778899aabbccddeeff"};

TEST(MemberLinks, PlacesTheCredentialOrSaysWhyNot) {
  const std::string vless =
      "vless://203.0.113.7:443?security=reality&pbk=PK&sid=ab&sni=www.example.com#Tokyo";
  const std::string hy2 = "hysteria2://203.0.113.7:8443?sni=www.example.com#Tokyo-udp";
  struct Case {
    const char* name;
    Server server;
    Credential credential;
    std::string link, udp, error;
  };
  // A trojan link is refused for its scheme in either place, but a hysteria2 main link or a vless
  // UDP link is of a known kind and fails only at the later check of its place. In the uuid that
  // needs escapes, the space, @, / and : become %20, %40, %2F and %3A, since bare they could be
  // read as parts of the URL.
  const Case cases[] = {
      {"both links", {.link = vless, .udp = hy2}, kMember,
       "vless://6f1c2b0e-4d1a-4c8e-9b7a-1d2e3f405162@203.0.113.7:443?security=reality&pbk=PK&"
       "sid=ab&sni=www.example.com#Tokyo",
       "hysteria2://00112233445566778899aabbccddeeff@203.0.113.7:8443?sni=www.example.com#"
       "Tokyo-udp",
       ""},
      {"no udp link needs no password", {.link = vless}, {.uuid = "u-1"},
       "vless://u-1@203.0.113.7:443?security=reality&pbk=PK&sid=ab&sni=www.example.com#Tokyo", "",
       ""},
      {"an administrator's user replaced", {.link = "vless://admin@h:1?x=1"}, {.uuid = "m"},
       "vless://m@h:1?x=1", "", ""},
      {"scheme in capitals", {.link = "VLESS://h:1"}, {.uuid = "m"}, "vless://m@h:1", "", ""},
      {"uuid needing escapes", {.link = "vless://h:1"}, {.uuid = "a b@c/d:e"},
       "vless://a%20b%40c%2Fd%3Ae@h:1", "", ""},
      {"trojan main link", {.link = "trojan://p@h:1"}, kMember, "", "", "unsupported link scheme"},
      {"hysteria2 main link", {.link = hy2}, kMember, "", "", "server link is not vless://"},
      {"unparseable", {.link = "vless://h:port"}, kMember, "", "", "unparseable link"},
      {"no uuid", {.link = vless}, {.hy2_password = "p"}, "", "", "member credential has no uuid"},
      {"vless as udp", {.link = vless, .udp = vless}, kMember, "", "",
       "server udp link is not hysteria2://"},
      {"trojan as udp", {.link = vless, .udp = "trojan://h:1"}, kMember, "", "",
       "unsupported link scheme"},
      {"no password for the udp link", {.link = vless, .udp = hy2}, {.uuid = "m"}, "", "",
       "member credential has no hysteria2 password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto links = MemberLinks(c.server, c.credential);
    // A filled error marks a failing case; its empty link and udp are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(links.has_value());
      EXPECT_EQ(links.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(links.has_value()) << links.error().message();
    EXPECT_EQ(links->link, c.link);
    EXPECT_EQ(links->udp, c.udp);
  }
}

TEST(StripCredential, DropsUserInformationOnly) {
  struct Case {
    const char* link;
    const char* want;  // empty: the error below
    const char* error;
  };
  // Hysteria2 with a capital comes back in lower case because the link is parsed and printed anew.
  // A link with no user comes back as it was, so a second strip changes nothing.
  const Case cases[] = {
      {"vless://admin-uuid@203.0.113.7:443?security=reality&pbk=PK#Tokyo",
       "vless://203.0.113.7:443?security=reality&pbk=PK#Tokyo", ""},
      {"hysteria2://user:pass@h:8443/?sni=x", "hysteria2://h:8443/?sni=x", ""},
      {"vless://h:443?a=b", "vless://h:443?a=b", ""},
      {"Hysteria2://pw@h:1", "hysteria2://h:1", ""},
      {"trojan://pw@h:1", "", "unsupported link scheme"},
      {"ss://x", "", "unsupported link scheme"},
      {"vless://h:port", "", "unparseable link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto stripped = StripCredential(c.link);
    if (*c.want == '\0') {
      ASSERT_FALSE(stripped.has_value());
      EXPECT_EQ(stripped.error().message(), c.error);
    } else {
      EXPECT_EQ(stripped.value(), c.want);
    }
  }
}

}  // namespace
}  // namespace trelm::fleet
