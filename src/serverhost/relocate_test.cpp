/*
 * Covers the three levels in turn: one link, one record, then a directory of share files. The
 * share tests write real records to a temporary directory and read them back after the move.
 */
#include "serverhost/relocate.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::serverhost {
namespace {

TEST(RelocateLink, KeepsPortUserQueryAndFragment) {
  // A row with an empty error expects want; otherwise the message must equal error and want is not
  // looked at.
  struct Case {
    std::string link, host, want, error;
  };
  const std::string link = "vless://uuid@1.2.3.4:8443?security=reality&sni=a.example#trelm";
  // The message quotes the requested host, so this text fits only rows that ask for 5.6.7.8.
  const std::string advice =
      "the stored link could not be read; reinstall with trelm server up --host 5.6.7.8 --force";
  // The first rows show the cleaning: blanks and brackets go, and both IPv6 spellings give the
  // same bracketed authority. [::1]:80 loses only its leading bracket, as the text does not end in
  // one, and the bracket left inside brings the scheme message before the port check is reached.
  // The last two rows have a good host but a link that yields no port.
  const std::vector<Case> cases = {
      {link, " 5.6.7.8 ", "vless://uuid@5.6.7.8:8443?security=reality&sni=a.example#trelm", ""},
      {link, "[2001:db8::2]", "vless://uuid@[2001:db8::2]:8443?security=reality&sni=a.example#trelm", ""},
      {link, "2001:db8::2", "vless://uuid@[2001:db8::2]:8443?security=reality&sni=a.example#trelm", ""},
      {link, "vps.example.com", "vless://uuid@vps.example.com:8443?security=reality&sni=a.example#trelm", ""},
      {link, "", "", "host takes just a public address or domain, with no scheme"},
      {link, "https://x", "", "host takes just a public address or domain, with no scheme"},
      {link, "x/y", "", "host takes just a public address or domain, with no scheme"},
      {link, "a@b", "", "host takes just a public address or domain, with no scheme"},
      {link, "a b", "", "host takes just a public address or domain, with no scheme"},
      {link, "[::1]:80", "", "host takes just a public address or domain, with no scheme"},
      {link, "5.6.7.8:443", "", "host must not carry a port; the port stays the server's own"},
      {"vless://uuid@1.2.3.4?x=1", "5.6.7.8", "", advice},
      {"%zz", "5.6.7.8", "", advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.host);
    auto moved = relocateLink(c.link, c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(moved) << moved.error().message();
      EXPECT_EQ(*moved, c.want);
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().message(), c.error);
    }
  }
}

TEST(RelocateServerConfig, MovesTheUdpLinkOnlyWhenOnTheSameHost) {
  const serverConfig same{.Type = "reality",
                          .SNI = "a.example",
                          .Port = 443,
                          .Link = "vless://u@1.2.3.4:443?x=1",
                          .UDPLink = "hysteria2://p@1.2.3.4:443"};
  auto moved = relocateServerConfig("5.6.7.8", same);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Link, "vless://u@5.6.7.8:443?x=1");
  EXPECT_EQ(moved->UDPLink, "hysteria2://p@5.6.7.8:443");
  EXPECT_EQ(moved->SNI, "a.example");

  // Only the UDP host differs here. It is compared with the host of the record's own main link,
  // not with the new one.
  serverConfig other = same;
  other.UDPLink = "hysteria2://p@9.9.9.9:443";
  moved = relocateServerConfig("5.6.7.8", other);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->UDPLink, "hysteria2://p@9.9.9.9:443");
}

TEST(RelocateShares, MovesSharesOnTheOldHostOnly) {
  base::TempDir dir;
  // Upper case on purpose: alice's link has the same host in lower case and must still be moved.
  const serverConfig main{.Type = "reality", .Port = 443, .Link = "vless://m@VPS.example:443"};
  // ASSERT_TRUE returns from the function it is in, so a failed write ends this lambda and not the
  // whole test.
  const auto write = [&](const std::string& name, const serverConfig& cfg) {
    ASSERT_TRUE(writeServerConfig(shareFilePath(dir.path(), name), false, cfg));
  };
  write("alice", {.Type = "reality", .Port = 443, .Link = "vless://a@vps.example:443"});
  write("bob", {.Type = "reality", .Port = 443, .Link = "vless://b@elsewhere.example:443"});
  // carol has no link at all and must come through with her record unchanged.
  write("carol", {.Listen = ":10000", .Password = "pw"});

  ASSERT_TRUE(relocateShares(dir.path(), "5.6.7.8", main));
  EXPECT_EQ(readShare(dir.path(), "alice")->Config.Link, "vless://a@5.6.7.8:443");
  EXPECT_EQ(readShare(dir.path(), "bob")->Config.Link, "vless://b@elsewhere.example:443");
  EXPECT_EQ(readShare(dir.path(), "carol")->Config, (serverConfig{.Listen = ":10000", .Password = "pw"}));
}

TEST(RelocateShares, NamesTheShareThatFailed) {
  base::TempDir dir;
  const serverConfig main{.Type = "reality", .Link = "vless://m@1.2.3.4:443"};
  ASSERT_TRUE(writeServerConfig(shareFilePath(dir.path(), "a"), false,
                                {.Type = "reality", .Link = "vless://a@1.2.3.4:443"}));
  // The host matches the main record's, but the link has no port, so the share is selected and
  // then fails to move.
  ASSERT_TRUE(writeServerConfig(shareFilePath(dir.path(), "b"), false,
                                {.Type = "reality", .Link = "vless://b@1.2.3.4"}));
  auto moved = relocateShares(dir.path(), "5.6.7.8", main);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "b: the stored link could not be read; reinstall with trelm server up --host 5.6.7.8 --force");
  // The first share was written before the second failed and is not rolled back. This check relies
  // on the shares being read with a before b.
  EXPECT_EQ(readShare(dir.path(), "a")->Config.Link, "vless://a@5.6.7.8:443");
}

}  // namespace
}  // namespace trelm::serverhost
