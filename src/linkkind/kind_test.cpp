/*
 * Pins down the prefix table, the TCP list and the stricter client-link check, with near misses
 * that must not match.
 */
#include "linkkind/kind.h"

#include <gtest/gtest.h>

namespace trelm::linkkind {
namespace {

TEST(KindTest, SchemeTable) {
  struct Case {
    const char* link;
    const char* kind;
  };
  // The last rows fall back to brook: no scheme, an empty link, upper case, a leading space and
  // incomplete separators. None of them is repaired before matching.
  const Case cases[] = {
      {"vless://u@h:443?security=reality", "reality"},
      {"hysteria2://pw@h:443", "hysteria2"},
      {"hy2://pw@h:443", "hysteria2"},
      {"trojan://pw@h:443", "trojan"},
      {"ss://YWVzOnB3@h:1", "shadowsocks"},
      {"vmess://eyJ9", "vmess"},
      {"brook://server?server=1.2.3.4%3A9999", "brook"},
      {"1.2.3.4:9999", "brook"},
      {"", "brook"},
      {"VLESS://u@h:443", "brook"},
      {" vless://u@h:443", "brook"},
      {"vless:/u@h", "brook"},
      {"hy2:/", "brook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(Kind(c.link), c.kind);
  }
}

TEST(KindTest, AnswersTCP) {
  for (auto kind : {"reality", "trojan", "shadowsocks", "vmess", "brook"}) {
    EXPECT_TRUE(AnswersTCP(kind)) << kind;
  }
  // "quic" is a transport and not a kind, and "Reality" fails because the comparison is
  // case-sensitive.
  for (auto kind : {"hysteria2", "quic", "", "Reality"}) {
    EXPECT_FALSE(AnswersTCP(kind)) << kind;
  }
}

TEST(KindTest, IsClientLink) {
  EXPECT_TRUE(IsClientLink("trojan://pw@h:443"));
  EXPECT_TRUE(IsClientLink("brook://server?server=1.2.3.4%3A9999"));
  // Kind calls this brook, yet without a scheme it is no client link.
  EXPECT_FALSE(IsClientLink("1.2.3.4:9999"));
  EXPECT_FALSE(IsClientLink("BROOK://server"));
  EXPECT_FALSE(IsClientLink(""));
}

}  // namespace
}  // namespace trelm::linkkind
