/*
 * Checks labels and configuration paths against tables of exact strings, with awkward input among
 * them: IPv6 hosts, links without a host and recovery IDs that need cleaning.
 */
#include "supervisor/transport/names.h"

#include <string>

#include <gtest/gtest.h>

namespace trelm::supervisor::detail {
namespace {

TEST(TransportLabel, KindAtServerHost) {
  struct Case {
    std::string link;
    std::string want;
  };
  const Case cases[] = {
      {"vless://u@[2001:db8::7]:8443?security=reality", "reality@2001:db8::7"},
      {"trojan://pw@tj.example.org:443", "trojan@tj.example.org"},
      {"hy2://pw@198.51.100.4:36712", "hysteria2@198.51.100.4"},
      {"hysteria2://pw@hy.example:443/", "hysteria2@hy.example"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.7:8388#n", "shadowsocks@203.0.113.7"},
      {"brook://server?server=1.2.3.4%3A9999&password=pw", "brook@1.2.3.4"},
      // The host cannot be read: the kind alone, with its "@".
      {"trojan://pw@:443", "trojan@"},
      {"vmess://", "vmess@"},
  };
  for (const auto& c : cases) EXPECT_EQ(transportLabel(c.link), c.want) << c.link;
}

TEST(TransportConfigPath, BaseNamePerKindAndCleanedRecoveryID) {
  struct Case {
    std::string kind;
    std::string id;
    std::string want;
  };
  // In UTF-8 "é" is two bytes, and the second is skipped as a continuation byte. So "é.1" becomes
  // "__1": one mark for the letter, one for the dot.
  const Case cases[] = {
      {"vmess", "", "/d/sing-box-vmess.json"},
      {"trojan", "", "/d/sing-box-trojan.json"},
      {"hysteria2", "swap-3", "/d/sing-box-hy2.swap-3.json"},
      {"shadowsocks", "active-main", "/d/sing-box-ss.active-main.json"},
      {"reality", "recovery-2-main", "/d/sing-box.recovery-2-main.json"},
      {"vmess", "active-udp", "/d/sing-box-vmess.active-udp.json"},
      {"brook", "blobvia-1", "/d/sing-box.blobvia-1.json"},
      {"reality", "a/b c", "/d/sing-box.a_b_c.json"},
      {"reality", "../x", "/d/sing-box.___x.json"},
      {"reality", "é.1", "/d/sing-box.__1.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transportConfigPath("/d", c.kind, c.id), c.want) << c.kind << " " << c.id;
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
