/*
 * Checks the link helpers on plain and wrapped links: reading host and port, deriving names,
 * matching deployments and moving a UDP link to a new host. The links are literals or built by
 * Reality, and nothing is contacted. The empty and absent results are pinned as closely as the
 * successful ones, because callers choose between keeping, replacing and dropping a link by them.
 */
#include "setup/links.h"

#include <gtest/gtest.h>

#include "trelmlink/code.h"

namespace trelm::setup {
namespace {

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kOtherUser[] = "0f6e2f7a-1111-4222-8333-944455556666";

// The default short ID is in capitals while the match key expected further down has "6ba8", so
// these links also check that its letter case is normalised.
std::string Reality(std::string_view user, std::string_view host, std::string_view key = "PubKey1",
                    std::string_view sid = "6BA8") {
  return "vless://" + std::string(user) + "@" + std::string(host) + ":443?security=reality&pbk=" +
         std::string(key) + "&sid=" + std::string(sid) + "&sni=www.example.com";
}

TEST(SameServerNameTest, TrimsAndIgnoresCase) {
  EXPECT_TRUE(SameServerName(" Tokyo ", "tokyo"));
  EXPECT_FALSE(SameServerName("tokyo-2", "tokyo"));
  // Two blank names are equal, so a caller that must not match on blanks has to filter them out
  // itself.
  EXPECT_TRUE(SameServerName("", "  "));
}

TEST(LinkHostTest, ReadsHostsOfPlainAndWrappedLinks) {
  struct Case {
    std::string link;
    std::optional<std::string> host;
    int port;
  };
  // The non-ASCII host gives no host but still port 443, because LinkPort does not apply the host
  // check. Its literal is split in two since the "c" that follows would otherwise be read as part
  // of the hex escape.
  const Case cases[] = {
      {"trojan://pw@tj.example.org:443", "tj.example.org", 443},
      {"  hysteria2://pw@[2001:db8::1]:8443/  ", "2001:db8::1", 8443},
      {trelmlink::Encode("trojan://pw@inner.example:8443"), "inner.example", 8443},
      {"trojan://pw@b\xc3\xbc" "cher.example:443", std::nullopt, 443},
      {"", std::nullopt, 0},
      {"not a link", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkHost(c.link), c.host) << c.link;
    EXPECT_EQ(LinkPort(c.link), c.port) << c.link;
  }
}

TEST(DecodeLinkTest, OpensEnvelopesOnly) {
  EXPECT_EQ(DecodeLink(" " + trelmlink::EncodeMulti({"trojan://a@h1:1", "trojan://b@h2:2"}) + " "),
            "trojan://a@h1:1");
  EXPECT_EQ(DecodeLink(" trelm://garbage "), "trelm://garbage");
}

TEST(DeriveServerNameTest, NeedsAValidName) {
  EXPECT_EQ(DeriveServerName("trojan://pw@tokyo.example:443").value_or(""), "tokyo.example");
  // Fails on name validation, after the host was read; the link below fails earlier, with no host
  // at all. The two messages keep these causes apart.
  auto v6 = DeriveServerName("trojan://pw@[2001:db8::1]:443");
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().message(), "服务器名字只允许字母数字与 . _ -,got \"2001:db8::1\"");
  auto none = DeriveServerName("not a link");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "从链接推导服务器名字: 读不出主机");
}

TEST(DeploymentTest, IdentityMatchKeyAndCredential) {
  const std::vector<config::Server> servers{
      {.name = "plain", .link = "trojan://pw@t.example:443"},
      {.name = "tokyo", .link = Reality(kUser, "203.0.113.1")},
  };
  // The host is not part of the identity, so a deployment is recognised after moving to another
  // address, while the next line shows that another user is not.
  EXPECT_EQ(SameDeployment(servers, Reality(kUser, "198.51.100.9"))->name, "tokyo") << "same deployment, new host";
  EXPECT_FALSE(SameDeployment(servers, Reality(kOtherUser, "203.0.113.1")));
  EXPECT_FALSE(SameDeployment(servers, "trojan://pw@t.example:443")) << "only REALITY links have an identity";
  EXPECT_EQ(SameServerOtherCredential(servers, Reality(kOtherUser, "203.0.113.1"))->name, "tokyo");
  EXPECT_EQ(ServerMatchKey("trojan://pw@t.example:443"), "");
  EXPECT_EQ(ServerMatchKey(Reality(kUser, "h")), "reality:PubKey1:6ba8");

  std::vector<config::Server> two = servers;
  // A second entry with the same match key raises the count to 2, so neither is returned.
  two.push_back({.name = "tokyo-b", .link = Reality(kOtherUser, "203.0.113.1")});
  EXPECT_FALSE(SameServerOtherCredential(two, Reality("aaaaaaaa-1111-4222-8333-944455556666", "x")))
      << "two credentials of the deployment: ambiguous";

  // The host comes from the first link and the user from the second.
  EXPECT_EQ(WithCredentialOf(Reality(kOtherUser, "198.51.100.9"), Reality(kUser, "203.0.113.1")),
            Reality(kUser, "198.51.100.9"));
  // The source link has no user part to take over.
  EXPECT_FALSE(WithCredentialOf(Reality(kOtherUser, "h"), "hysteria2://h:1/"));
}

TEST(MovedUDPLinkTest, FollowsTheMainHostWhereItCan) {
  const std::string old_main = "trojan://pw@203.0.113.1:443";
  const std::string new_v6 = "trojan://pw@[2001:db8::2]:443";
  // The port and query survive the move, and the IPv6 host gains its brackets.
  EXPECT_EQ(MovedUDPLink("hysteria2://pw@203.0.113.1:8443/?sni=x", old_main, new_v6),
            "hysteria2://pw@[2001:db8::2]:8443/?sni=x");
  // A trojan link at the old host cannot be pointed at the new one, so the result is empty.
  EXPECT_EQ(MovedUDPLink("trojan://pw@203.0.113.1:8443", old_main, new_v6), "");
  // This link never used the old host and is just trimmed.
  EXPECT_EQ(MovedUDPLink(" hysteria2://pw@third.example:8443/ ", old_main, new_v6),
            "hysteria2://pw@third.example:8443/");
  EXPECT_EQ(MovedUDPLink("hysteria2://pw@203.0.113.1:8443/", old_main, old_main),
            "hysteria2://pw@203.0.113.1:8443/");
  EXPECT_EQ(MovedUDPLink("", old_main, new_v6), "");
  // Covers the short scheme name and the wrapping together: the envelope is opened, the host
  // replaced, and the link wrapped again.
  const std::string wrapped = trelmlink::Encode("hy2://pw@203.0.113.1:8443/");
  EXPECT_EQ(MovedUDPLink(wrapped, old_main, "trojan://pw@198.51.100.7:443"),
            trelmlink::Encode("hy2://pw@198.51.100.7:8443/"));
}

}  // namespace
}  // namespace trelm::setup
