#include "tunnel/link.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace trelm::tunnel {
namespace {

using detail::hysteria2Link;
using detail::ssLink;
using detail::trojanLink;
using detail::vmessLink;

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kPublicKey[] = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";

std::string RealityLink(std::string_view query) {
  return fmt::format("vless://{}@203.0.113.10:443?{}#Tokyo%20edge", kUUID, query);
}

TEST(ParseVlessTest, RealityLinksAsPasted) {
  struct Case {
    std::string link;
    Vless want;
  };
  const Case cases[] = {
      {RealityLink("encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
                   "&fp=safari&pbk=" + std::string(kPublicKey) + "&sid=6ba85179e30d4fc2&type=tcp"),
       {kUUID, "203.0.113.10", 443, kPublicKey, "6ba85179e30d4fc2", "www.microsoft.com",
        "xtls-rprx-vision", "safari"}},
      // Bracketed IPv6 host, flow and fp left out, "+" and percent escapes in the query.
      {fmt::format("vless://{}@[2001:db8::7]:8443?security=reality&pbk={}&sid=ab&sni=a%2Eexample"
                   "&spx=%2F+x",
                   kUUID, kPublicKey),
       {kUUID, "2001:db8::7", 8443, kPublicKey, "ab", "a.example", "xtls-rprx-vision", "chrome"}},
      // Only the first of repeated parameters counts.
      {RealityLink("security=reality&pbk=k1&pbk=k2&sid=01&sni=s.example&flow=none"),
       {kUUID, "203.0.113.10", 443, "k1", "01", "s.example", "none", "chrome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto v = ParseVless(c.link);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.want);
    auto wrapped = detail::parseVlessLink(c.link);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->vless, c.want);
  }
}

TEST(ParseHysteria2Test, LinksAsPasted) {
  struct Case {
    std::string link;
    hysteria2Link want;
  };
  const Case cases[] = {
      {"hysteria2://letmein@hy.example.net:443/?sni=cdn.example.net&insecure=0#HK",
       {"letmein", "hy.example.net", 443, "cdn.example.net", false, "", ""}},
      {"hy2://p%40ss%20word@198.51.100.4:36712?obfs=salamander&obfs-password=gawrgura"
       "&insecure=1&pinSHA256=deadbeef",
       {"p@ss word", "198.51.100.4", 36712, "198.51.100.4", true, "salamander", "gawrgura"}},
      {"hy2://pw@[2001:db8::2]:443?insecure=true",
       {"pw", "2001:db8::2", 443, "2001:db8::2", true, "", ""}},
      // Only "1" and "true" turn verification off.
      {"hy2://pw@h.example:443?insecure=yes", {"pw", "h.example", 443, "h.example", false, "", ""}},
      {"hy2://pw@h.example:443?insecure=TRUE", {"pw", "h.example", 443, "h.example", false, "", ""}},
      // A password with a colon: the user name ends at it.
      {"hysteria2://user:pass@h.example:443", {"user", "h.example", 443, "h.example", false, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = detail::parseHysteria2Link(c.link);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, c.want);
  }
}

TEST(ParseTrojanTest, LinksAsPasted) {
  struct Case {
    std::string link;
    trojanLink want;
  };
  const Case cases[] = {
      {"trojan://Tr0janPass@tj.example.org:443?security=tls&sni=edge.example.org&fp=firefox"
       "&type=tcp#US%20West",
       {"Tr0janPass", "tj.example.org", 443, "edge.example.org", false, "firefox"}},
      {"trojan://pw@192.0.2.8:8443?insecure=1", {"pw", "192.0.2.8", 8443, "192.0.2.8", true, ""}},
      // allowInsecure is another client's spelling and leaves verification on.
      {"trojan://pw@192.0.2.8:8443?allowInsecure=1&sni=x.example",
       {"pw", "192.0.2.8", 8443, "x.example", false, ""}},
      {"trojan://pw@192.0.2.8:8443?allowInsecure=true&insecure=true",
       {"pw", "192.0.2.8", 8443, "192.0.2.8", true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = detail::parseTrojanLink(c.link);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, c.want);
  }
}

TEST(ParseSSTest, LinksAsPasted) {
  const ssLink chacha{"chacha20-ietf-poly1305", "s3cr3t-P@ss", "203.0.113.7", 8388};
  struct Case {
    std::string link;
    ssLink want;
  };
  const Case cases[] = {
      // SIP002: base64url user part, plugin options right after the port, a name.
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyM3QtUEBzcw@203.0.113.7:8388"
       "?plugin=obfs-local%3Bobfs%3Dhttp#Home",
       chacha},
      // Legacy: the whole body is base64, then a name.
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyM3QtUEBzc0AyMDMuMC4xMTMuNzo4Mzg4#Home", chacha},
      // Plain user part passes through undecoded.
      {"ss://chacha20-ietf-poly1305:s3cr3t-P@ss@203.0.113.7:8388", chacha},
      // Standard alphabet with padding.
      {"ss://YWVzLTI1Ni1nY206UGE1NSt3b3JkL3g/@[2001:db8::5]:443#v6",
       {"aes-256-gcm", "Pa55+word/x?", "2001:db8::5", 443}},
      {"ss://YWVzLTEyOC1nY206cHdAWzIwMDE6ZGI4OjoxXTo0NDM=",
       {"aes-128-gcm", "pw", "2001:db8::1", 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = detail::parseSSLink(c.link);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, c.want);
  }
}

TEST(ParseVmessTest, LinksAsPasted) {
  // {"v":"2","ps":"香港 01","add":"hk.example.net","port":443,"id":...,"aid":"0","scy":"auto",
  //  "net":"ws","type":"none","host":"cdn.example.net","path":"/ray","tls":"tls","sni":"",
  //  "alpn":"h2,http/1.1"}, standard base64 with padding.
  const std::string ws =
      "vmess://eyJ2IjogIjIiLCAicHMiOiAi6aaZ5rivIDAxIiwgImFkZCI6ICJoay5leGFtcGxlLm5ldCIsICJwb3J0Ij"
      "ogNDQzLCAiaWQiOiAiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwgImFpZCI6ICIwIiwgIn"
      "NjeSI6ICJhdXRvIiwgIm5ldCI6ICJ3cyIsICJ0eXBlIjogIm5vbmUiLCAiaG9zdCI6ICJjZG4uZXhhbXBsZS5uZX"
      "QiLCAicGF0aCI6ICIvcmF5IiwgInRscyI6ICJ0bHMiLCAic25pIjogIiIsICJhbHBuIjogImgyLGh0dHAvMS4xIn"
      "0=";
  // {"v":"2","ps":"plain","add":"198.51.100.9","port":"8443","id":"B831...","aid":4,
  //  "net":"grpc","path":"svc","tls":true}, base64url without padding, then a name.
  const std::string grpc =
      "vmess://eyJ2IjogIjIiLCAicHMiOiAicGxhaW4iLCAiYWRkIjogIjE5OC41MS4xMDAuOSIsICJwb3J0IjogIjg0ND"
      "MiLCAiaWQiOiAiQjgzMTM4MUQtNjMyNC00RDUzLUFENEYtOENEQTQ4QjMwODExIiwgImFpZCI6IDQsICJuZXQiOiAi"
      "Z3JwYyIsICJwYXRoIjogInN2YyIsICJ0bHMiOiB0cnVlfQ#renamed";
  struct Case {
    std::string link;
    vmessLink want;
  };
  const Case cases[] = {
      {ws,
       {"香港 01", "hk.example.net", 443, kUUID, 0, "auto", "ws", "cdn.example.net", "/ray", true,
        "cdn.example.net", "h2,http/1.1"}},
      {grpc,
       {"plain", "198.51.100.9", 8443, "B831381D-6324-4D53-AD4F-8CDA48B30811", 4, "auto", "grpc",
        "", "svc", true, "198.51.100.9", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = detail::parseVmessLink(c.link);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, c.want);
  }
}

TEST(ParseVmessTest, LooseJSONTypes) {
  const auto parse = [](std::string_view json) {
    return detail::parseVmessLink("vmess://" + base::kBase64Std.Encode(json));
  };
  auto number = parse(R"({"add":"a.example","port":443.9,"id":"x","aid":"junk","tls":"1"})");
  ASSERT_TRUE(number) << number.error().message();
  EXPECT_EQ(number->Port, 443);
  EXPECT_EQ(number->AlterID, 0);
  EXPECT_TRUE(number->TLS);
  EXPECT_EQ(number->Net, "tcp");

  auto text = parse(R"({"add":"a.example","port":"443","id":"x","host":"h.example","net":"http"})");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->Port, 443);
  EXPECT_EQ(text->SNI, "h.example");

  // A list where text belongs reads as some stable non-empty text.
  auto list = parse(R"({"add":"a.example","port":1,"id":"x","alpn":["h2","h3"]})");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_FALSE(list->ALPN.empty());
  EXPECT_EQ(list->ALPN, parse(R"({"add":"a.example","port":1,"id":"x","alpn":["h2","h3"]})")->ALPN);

  auto tls_false = parse(R"({"add":"a.example","port":1,"id":"x","tls":false,"aid":-2})");
  ASSERT_TRUE(tls_false);
  EXPECT_FALSE(tls_false->TLS);
  EXPECT_EQ(tls_false->AlterID, -2);
}

struct BadLink {
  const char* name;
  std::function<base::Status(std::string_view)> parse;
};

template <typename F>
BadLink Parser(const char* name, F f) {
  return {name, [f](std::string_view link) -> base::Status {
            auto result = f(link);
            if (!result) return base::Fail(result.error());
            return base::Ok();
          }};
}

TEST(LinkParsersTest, BadLinksFailWithTheirMessages) {
  const BadLink vless = Parser("vless", ParseVless);
  const BadLink hy2 = Parser("hysteria2", detail::parseHysteria2Link);
  const BadLink trojan = Parser("trojan", detail::parseTrojanLink);
  const BadLink ss = Parser("ss", detail::parseSSLink);
  const BadLink vmess = Parser("vmess", detail::parseVmessLink);
  const std::string reality = "security=reality&pbk=k&sid=01&sni=s.example";
  struct Case {
    const BadLink& parser;
    std::string link;
    std::string message;
  };
  const Case cases[] = {
      {vless, "VLESS://u@h:443?" + reality, "不是 vless:// 链接"},
      {vless, "vless://@h:443?" + reality, "vless 链接缺 uuid"},
      {vless, "vless://u@:443?" + reality, "vless 链接缺 host"},
      {vless, "vless://u@h?" + reality, "vless 链接端口非法: \"\""},
      {vless, "vless://u@h:0?" + reality, "vless 链接端口非法: \"0\""},
      {vless, "vless://u@h:65536?" + reality, "vless 链接端口非法: \"65536\""},
      {vless, "vless://u@h:44a3?" + reality,
       "解析 vless 链接: parse \"vless://xxxxx@h:44a3?" + reality +
           "\": invalid port \":44a3\" after host"},
      {vless, "vless://u@h:443?security=tls&pbk=k&sid=01&sni=s", "仅支持 security=reality, got \"tls\""},
      {vless, "vless://u@h:443?pbk=k&sid=01&sni=s", "仅支持 security=reality, got \"\""},
      {vless, "vless://u@h:443?security=reality&pbk=k&sni=s", "reality 链接缺 pbk/sid/sni 之一"},
      {hy2, "hysteria://pw@h:443", "不是 hysteria2:// / hy2:// 链接"},
      {hy2, "hy2://h.example:443", "hysteria2 链接缺 password"},
      {hy2, "hy2://pw@:443", "hysteria2 链接缺 host"},
      {hy2, "hy2://pw@h.example:", "hysteria2 链接端口非法: \"\""},
      {hy2, "hy2://pw@h.example:99999", "hysteria2 链接端口非法: \"99999\""},
      {hy2, "hy2://topsecret@h:4x3?obfs=salamander&obfs-password=obfsSecret",
       "解析 hysteria2 链接: parse \"hy2://xxxxx@h:4x3?obfs=salamander&obfs-password=xxxxx\": "
       "invalid port \":4x3\" after host"},
      {trojan, "trojan:/pw@h:443", "不是 trojan:// 链接"},
      {trojan, "trojan://h.example:443", "trojan 链接缺 password"},
      {trojan, "trojan://pw@:443", "trojan 链接缺 host"},
      {trojan, "trojan://pw@h.example", "trojan 链接端口非法: \"\""},
      {trojan, "trojan://hunter2@h.example:443#Bad%Name",
       "解析 trojan 链接: parse \"trojan://xxxxx@h.example:443#Bad%Name\": invalid URL escape "
       "\"%Na\""},
      {ss, "SS://YWVz@h:1", "不是 ss:// 链接"},
      {ss, "ss://YWVzLTI1Ni1nY206cHc=", "ss legacy 链接缺 @host:port"},
      {ss, "ss://YWVzLTI1Ni1nY20@h.example:8388", "ss 链接缺 method:password"},
      {ss, "ss://YWVzLTI1Ni1nY206@h.example:8388", "ss 链接 method/password 为空"},
      {ss, "ss://:pw@h.example:8388", "ss 链接 method/password 为空"},
      {ss, "ss://aes-256-gcm:pw@h.example", "ss 链接 host:port 非法 \"h.example\": address "
                                            "h.example: missing port in address"},
      {ss, "ss://aes-256-gcm:pw@2001:db8::1:443", "ss 链接 host:port 非法 \"2001:db8::1:443\": "
                                                  "address 2001:db8::1:443: too many colons in address"},
      {ss, "ss://aes-256-gcm:pw@h.example:8388/?plugin=v2ray", "ss 链接端口非法: \"8388/\""},
      {ss, "ss://aes-256-gcm:pw@h.example:70000", "ss 链接端口非法: \"70000\""},
      {vmess, "VMESS://e30", "不是 vmess:// 链接"},
      {vmess, "vmess://eyJhZGQiOiJhIiwicG9ydCI6MWU0MDAsImlkIjoieCJ9",
       "vmess 链接 JSON 解析失败: json: cannot unmarshal number 1e400 into Go value of type "
       "float64"},
      {vmess, "vmess://", "vmess 链接 base64 解码失败"},
      {vmess, "vmess://not base64!", "vmess 链接 base64 解码失败"},
      {vmess, "vmess://eyJhZGQiOg==", "vmess 链接 JSON 解析失败: unexpected end of JSON input"},
      {vmess, "vmess://WzEsMl0=",
       "vmess 链接 JSON 解析失败: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {vmess, "vmess://eyJwb3J0IjogMSwgImlkIjogIngifQ==", "vmess 链接缺 add(服务器地址)"},
      {vmess, "vmess://eyJhZGQiOiAiYS5leGFtcGxlIiwgImlkIjogIngifQ==", "vmess 链接缺 port"},
      {vmess, "vmess://eyJhZGQiOiAiYS5leGFtcGxlIiwgInBvcnQiOiAiNzAwMDAiLCAiaWQiOiAieCJ9",
       "vmess 链接端口非法: \"70000\""},
      {vmess, "vmess://eyJhZGQiOiAiYS5leGFtcGxlIiwgInBvcnQiOiAxfQ==", "vmess 链接缺 id(uuid)"},
      {vmess, "vmess://eyJhZGQiOiAiYS5leGFtcGxlIiwgInBvcnQiOiA0NDMuOSwgImlkIjogIngiLCAibmV0IjogInF1aWMifQ==",
       "vmess net=\"quic\" 暂不支持(支持 tcp/ws/grpc/h2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parser.name) + " " + c.link);
    auto status = c.parser.parse(c.link);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(LinkParsersTest, CredentialsStayOutOfErrorsWithOrWithoutAName) {
  const BadLink parsers[] = {
      Parser("vless", ParseVless),
      Parser("hysteria2", detail::parseHysteria2Link),
      Parser("trojan", detail::parseTrojanLink),
      Parser("host", ServerHost),
      Parser("port", ServerPort),
  };
  struct Case {
    std::string link;
    std::string secret;
    std::string quoted;  // the link as the error shows it
  };
  const Case cases[] = {
      {"trojan://secretpw@h:44x3", "secretpw", "trojan://xxxxx@h:44x3"},
      {"hy2://secretpw@h:44x3", "secretpw", "hy2://xxxxx@h:44x3"},
      {"hysteria2://secretpw@h:44x3", "secretpw", "hysteria2://xxxxx@h:44x3"},
      {"hysteria2://pw@h:44x3?obfs-password=obfsSecret", "obfsSecret",
       "hysteria2://xxxxx@h:44x3?obfs-password=xxxxx"},
      {std::string("vless://") + kUUID + "@h:44x3?security=reality&pbk=k&sid=01&sni=s", kUUID,
       "vless://xxxxx@h:44x3?security=reality&pbk=k&sid=01&sni=s"},
      {"brook://server:44x3?server=h%3A1&password=brookSecret", "brookSecret",
       "brook://server:44x3?server=h%3A1&password=xxxxx"},
  };
  for (const Case& c : cases) {
    for (const std::string fragment : {"", "#n", "#Tokyo%20edge"}) {
      const std::string link = c.link + fragment;
      for (const BadLink& parser : parsers) {
        SCOPED_TRACE(std::string(parser.name) + " " + link);
        auto status = parser.parse(link);
        if (status) continue;
        const std::string message = status.error().message();
        EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
      }
      auto port = ServerPort(link);
      ASSERT_FALSE(port) << link;
      EXPECT_NE(port.error().message().find("\"" + c.quoted), std::string::npos)
          << port.error().message();
    }
  }
  auto trojan = detail::parseTrojanLink("trojan://secretpw@h:44x3#n");
  ASSERT_FALSE(trojan);
  EXPECT_EQ(trojan.error().message(),
            "解析 trojan 链接: parse \"trojan://xxxxx@h:44x3\": invalid port \":44x3\" after host");
}

TEST(ServerIdentityTest, IgnoresCaseOfIDsAndTransportDetails) {
  const std::string base = RealityLink("security=reality&pbk=AbC&sid=6BA8&sni=a.example");
  const std::string want = fmt::format("reality:AbC:6ba8:{}", kUUID);
  EXPECT_EQ(ServerIdentity(base), want);
  EXPECT_EQ(ServerIdentity(" \t" + base + "\n"), want);
  EXPECT_EQ(ServerIdentity("\u3000" + base + "\u00a0"), want);
  EXPECT_EQ(ServerIdentity("\u00a0\u2002" + base + " \u3000\r\n"), want);
  const std::string same[] = {
      "vless://B831381D-6324-4D53-AD4F-8CDA48B30811@other.example:8443?security=reality&pbk=AbC"
      "&sid=6ba8&sni=b.example&flow=none&fp=ios",
  };
  for (const auto& link : same) EXPECT_EQ(ServerIdentity(link), want) << link;
  EXPECT_NE(ServerIdentity(RealityLink("security=reality&pbk=abc&sid=6BA8&sni=a.example")), want);
  EXPECT_EQ(ServerIdentity(RealityLink("security=tls&pbk=AbC&sid=6BA8&sni=a.example")), "");
  EXPECT_EQ(ServerIdentity("trojan://pw@h:443"), "");
}

}  // namespace
}  // namespace trelm::tunnel
