#include <string>

#include <gtest/gtest.h>

#include "tunnel/link.h"

namespace trelm::tunnel {
namespace {

constexpr char kVmessWS[] =
    "vmess://eyJ2IjogIjIiLCAicHMiOiAi6aaZ5rivIDAxIiwgImFkZCI6ICJoay5leGFtcGxlLm5ldCIsICJwb3J0Ij"
    "ogNDQzLCAiaWQiOiAiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwgImFpZCI6ICIwIiwgIn"
    "NjeSI6ICJhdXRvIiwgIm5ldCI6ICJ3cyIsICJ0eXBlIjogIm5vbmUiLCAiaG9zdCI6ICJjZG4uZXhhbXBsZS5uZX"
    "QiLCAicGF0aCI6ICIvcmF5IiwgInRscyI6ICJ0bHMiLCAic25pIjogIiIsICJhbHBuIjogImgyLGh0dHAvMS4xIn"
    "0=";

TEST(ServerHostPortTest, EveryKind) {
  struct Case {
    std::string link;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"vless://u@[2001:db8::7]:8443?security=reality", "2001:db8::7", 8443},
      // Only host and port are read: a link the parser would refuse still names them.
      {"trojan://pw@tj.example.org:443?insecure=maybe", "tj.example.org", 443},
      {"hy2://pw@198.51.100.4:36712?obfs=salamander", "198.51.100.4", 36712},
      {"hysteria2://pw@hy.example:443/", "hy.example", 443},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.7:8388#n", "203.0.113.7", 8388},
      {kVmessWS, "hk.example.net", 443},
      {"brook://server?server=1.2.3.4%3A9999&password=pw", "1.2.3.4", 9999},
      {"brook://server?server=1.2.3.4:9999&password=pw", "1.2.3.4", 9999},
      {"brook://wsserver?wsserver=wss%3A%2F%2Fws.example.com%3A8443%2Fws&password=pw",
       "ws.example.com", 8443},
      {"brook://wssserver?password=pw&wssserver=wss%3A%2F%2F%5B2001%3Adb8%3A%3A9%5D%3A443%2Fws",
       "2001:db8::9", 443},
      {"1.2.3.4:9999", "1.2.3.4", 9999},
      {"[2001:db8::3]:9999", "2001:db8::3", 9999},
      {"wss://ws.example.com:443/ws", "ws.example.com", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto host = ServerHost(c.link);
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(*host, c.host);
    auto port = ServerPort(c.link);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(*port, c.port);
  }
  auto word = ServerHost("myserver");
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, "myserver");
}

TEST(ServerHostPortTest, Failures) {
  struct Case {
    std::string link;
    std::string host_error;  // empty: the host is found
    std::string port_error;
  };
  const Case cases[] = {
      {"trojan://pw@:443", "link 缺 host", ""},
      {"vless://u@h.example?security=reality", "", "link 缺端口"},
      {"hy2://secret@h:4x3",
       "解析 link: parse \"hy2://xxxxx@h:4x3\": invalid port \":4x3\" after host",
       "解析 link: parse \"hy2://xxxxx@h:4x3\": invalid port \":4x3\" after host"},
      {"ss://YWVzLTI1Ni1nY20@h:1", "ss 链接缺 method:password", "ss 链接缺 method:password"},
      {"vmess://", "vmess 链接 base64 解码失败", "vmess 链接 base64 解码失败"},
      {"brook://server?password=pw", "brook link 缺 server/server endpoint 参数",
       "brook link 缺 server/server endpoint 参数"},
      {"brook://server?server=1.2.3.4:9999&password=hunter2%zz",
       "", ""},
      {"brook://server:x?server=1.2.3.4:9999&password=hunter2",
       "解析 brook link: parse \"brook://server:x?server=1.2.3.4:9999&password=xxxxx\": invalid "
       "port \":x\" after host",
       "解析 brook link: parse \"brook://server:x?server=1.2.3.4:9999&password=xxxxx\": invalid "
       "port \":x\" after host"},
      {"wss://ws.example.com/ws", "", "link 缺端口"},
      {"wss://:443/ws", "拆分 endpoint \"wss://:443/ws\": host 为空", ""},
      {"1.2.3.4:99999", "", "端口 99999 越界"},
      {"1.2.3.4:0", "", "端口 0 越界"},
      {"example.com:http", "", "端口 \"http\" 不是数字"},
      {"myserver", "", "拆分 endpoint \"myserver\": address myserver: missing port in address"},
      {"", "拆分 endpoint \"\": missing port in address",
       "拆分 endpoint \"\": missing port in address"},
      {"wss://user:topsecret@host:abc/x",
       "拆分 endpoint \"wss://xxxxx@host:abc/x\": address wss://xxxxx@host:abc/x: too many "
       "colons in address",
       "拆分 endpoint \"wss://xxxxx@host:abc/x\": address wss://xxxxx@host:abc/x: too many "
       "colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto host = ServerHost(c.link);
    if (c.host_error.empty()) {
      EXPECT_TRUE(host) << host.error().message();
    } else {
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().message(), c.host_error);
    }
    auto port = ServerPort(c.link);
    if (c.port_error.empty()) {
      EXPECT_TRUE(port) << port.error().message();
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message(), c.port_error);
    }
  }
}

}  // namespace
}  // namespace trelm::tunnel
