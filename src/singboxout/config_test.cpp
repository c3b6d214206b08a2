/*
 * Checks the sing-box JSON at three levels: whole share links through the public document makers,
 * hand-built link records through detail::outbound, and address pairs through
 * detail::socksInbounds. Most tests loop over a table of rows and compare the exact text, so key
 * order, indentation and escaping count as much as the values. The test with a SOCKS user parses
 * the JSON instead, because it compares two documents that differ in one member.
 */
#include "singboxout/config.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "tunnel/link.h"

namespace trelm::singboxout {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSocks = "127.0.0.1:10808";

// One row of WholeDocumentPerKind: make gets link and http_addr, with kSocks and no user, and must
// return expected byte for byte. An empty http_addr means the document has the SOCKS inbound
// alone; name only labels a failure.
struct DocumentCase {
  std::string name;
  DocumentMaker make;
  std::string link;
  std::string http_addr;
  std::string expected;
};

// Follows each kind of link from its text to the finished document. The two trojan rows together
// cover both sides of the optional parts: "utls" is there only with a fingerprint in the link, and
// the second inbound only with an HTTP address.
TEST(DocumentTest, WholeDocumentPerKind) {
  const std::vector<DocumentCase> cases = {
      {"reality", &RealityDocument,
       "vless://0F9A6B52-1111-2222-3333-444455556666@example.com:443"
       "?security=reality&pbk=PubKey_ABC&sid=AbCd12&sni=www.apple.com&type=tcp#name",
       "",
       R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "flow": "xtls-rprx-vision",
      "server": "example.com",
      "server_port": 443,
      "tag": "reality-out",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "PubKey_ABC",
          "short_id": "AbCd12"
        },
        "server_name": "www.apple.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "0F9A6B52-1111-2222-3333-444455556666"
    }
  ]
})"},
      {"hysteria2 with obfs and HTML characters in secrets", &Hysteria2Document,
       "hysteria2://p%26ss@hy.example.net:8443"
       "?sni=sni.example&insecure=1&obfs=salamander&obfs-password=ob%3Cx%3E#n",
       "",
       R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "obfs": {
        "password": "ob\u003cx\u003e",
        "type": "salamander"
      },
      "password": "p\u0026ss",
      "server": "hy.example.net",
      "server_port": 8443,
      "tag": "hy2-out",
      "tls": {
        "enabled": true,
        "insecure": true,
        "server_name": "sni.example"
      },
      "type": "hysteria2"
    }
  ]
})"},
      {"trojan with fingerprint", &TrojanDocument, "trojan://secret@tj.example.org:443?fp=firefox",
       "",
       R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "password": "secret",
      "server": "tj.example.org",
      "server_port": 443,
      "tag": "trojan-out",
      "tls": {
        "enabled": true,
        "insecure": false,
        "server_name": "tj.example.org",
        "utls": {
          "enabled": true,
          "fingerprint": "firefox"
        }
      },
      "type": "trojan"
    }
  ]
})"},
      {"trojan without fingerprint, with an HTTP inbound", &TrojanDocument,
       "trojan://secret@tj.example.org:443?sni=front.example&insecure=true", "127.0.0.1:8080",
       R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "tag": "socks-in",
      "type": "socks"
    },
    {
      "listen": "127.0.0.1",
      "listen_port": 8080,
      "tag": "http-in",
      "type": "http"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "password": "secret",
      "server": "tj.example.org",
      "server_port": 443,
      "tag": "trojan-out",
      "tls": {
        "enabled": true,
        "insecure": true,
        "server_name": "front.example"
      },
      "type": "trojan"
    }
  ]
})"},
      {"shadowsocks", &ShadowsocksDocument, "ss://YWVzLTI1Ni1nY206cHc=@ss.example.com:8388#name",
       "",
       R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "method": "aes-256-gcm",
      "password": "pw",
      "server": "ss.example.com",
      "server_port": 8388,
      "tag": "ss-out",
      "type": "shadowsocks"
    }
  ]
})"},
      // {"add":"vm.example.com","port":443,"net":"ws","host":"cdn.example.com",
      //  "path":"/ws","tls":"tls","sni":"","alpn":"h2, http/1.1",...}
      {"vmess over ws with TLS", &VmessDocument,
       "vmess://"
       "eyJ2IjogIjIiLCAicHMiOiAibiIsICJhZGQiOiAidm0uZXhhbXBsZS5jb20iLCAicG9ydCI6IDQ0MywgImlkIjog"
       "ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsICJhaWQiOiAiMCIsICJzY3kiOiAiYXV0byIs"
       "ICJuZXQiOiAid3MiLCAiaG9zdCI6ICJjZG4uZXhhbXBsZS5jb20iLCAicGF0aCI6ICIvd3MiLCAidGxzIjogInRs"
       "cyIsICJzbmkiOiAiIiwgImFscG4iOiAiaDIsIGh0dHAvMS4xIn0=",
       "",
       R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10808,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "alter_id": 0,
      "security": "auto",
      "server": "vm.example.com",
      "server_port": 443,
      "tag": "vmess-out",
      "tls": {
        "alpn": [
          "h2",
          " http/1.1"
        ],
        "enabled": true,
        "server_name": "cdn.example.com"
      },
      "transport": {
        "headers": {
          "Host": "cdn.example.com"
        },
        "path": "/ws",
        "type": "ws"
      },
      "type": "vmess",
      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"
    }
  ]
})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A call through a function pointer has no default arguments, so the missing user must be
    // spelled out although the declarations default it.
    auto doc = c.make(c.link, kSocks, c.http_addr, std::nullopt);
    // Dereferencing doc needs a value, so a row that fails here ends the test; a mere difference
    // in text lets the later rows run.
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(*doc, c.expected);
  }
}

// The parser's text must arrive whole, with no prefix added on the way through the document code.
// Each row passes a link that its own parser refuses; the second gives a trojan link to the
// Hysteria2 maker, so there the scheme itself is the error.
TEST(DocumentTest, LinkErrorIsTheParsersMessage) {
  const struct {
    DocumentMaker make;
    std::string link;
    std::string message;
  } cases[] = {
      {&RealityDocument, "vless://id@h:443?security=tls", R"(仅支持 security=reality, got "tls")"},
      {&Hysteria2Document, "trojan://pw@h:443", "不是 hysteria2:// / hy2:// 链接"},
      {&TrojanDocument, "trojan://@h:443", "trojan 链接缺 password"},
      {&ShadowsocksDocument, "ss://bm9jb2xvbg@h:1", "ss 链接缺 method:password"},
      {&VmessDocument, "vmess://!!!", "vmess 链接 base64 解码失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto doc = c.make(c.link, kSocks, "", std::nullopt);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), c.message);
  }
}

// With a user the SOCKS inbound takes that user alone, as the real core's "users" list of
// "username" and "password"; every other field of the document stays as it is without one.
TEST(DocumentTest, TheSocksInboundTakesOnlyTheGivenUser) {
  const socks5::Credentials user{"u-1", "p-<1>"};
  const struct {
    DocumentMaker make;
    std::string link;
  } cases[] = {
      {&RealityDocument, "vless://id@example.com:443?security=reality&pbk=key&sid=ab&sni=www.apple.com"},
      {&Hysteria2Document, "hy2://pw@hy.example.net:8443"},
      {&TrojanDocument, "trojan://pw@tj.example.org:443?sni=front.example"},
      {&ShadowsocksDocument, "ss://YWVzLTI1Ni1nY206cHc=@ss.example.com:8388"},
      {&VmessDocument, "vmess://eyJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOjQ0MywiaWQiOiJ1dWlkIn0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The HTTP address is given so that there is a second inbound in which a stray "users" would
    // show.
    auto with_user = c.make(c.link, kSocks, "127.0.0.1:8080", user);
    auto without = c.make(c.link, kSocks, "127.0.0.1:8080", std::nullopt);
    ASSERT_TRUE(with_user && without);
    auto doc = nlohmann::json::parse(*with_user);
    // The indexes rely on the order socksInbounds keeps: the SOCKS inbound at 0, the HTTP inbound
    // at 1.
    EXPECT_EQ(doc["inbounds"][0]["users"], nlohmann::json::parse(R"([{"password":"p-<1>","username":"u-1"}])"));
    EXPECT_FALSE(doc["inbounds"][1].contains("users")) << "the HTTP inbound";
    // With "users" erased the two documents must be equal as parsed values, which shows that the
    // user changed nothing else.
    doc["inbounds"][0].erase("users");
    EXPECT_EQ(doc, nlohmann::json::parse(*without));
    EXPECT_THAT(*with_user, ::testing::HasSubstr(R"("p-\u003c1\u003e")")) << "escaped as every text";
  }
}

// The vmess outbound's transport and TLS members, by the link's fields.
TEST(VmessOutboundTest, TransportAndTLSByFields) {
  using tunnel::detail::vmessLink;
  // Fills a record with fixed values except for the five fields the rows vary. SNI is set in each
  // of them, so every row with TLS expects sni.example and none depends on the fallback to the
  // host.
  auto link = [](std::string net, std::string host, std::string path, bool tls,
                 std::string alpn) {
    return vmessLink{.Name = "n",
                     .Add = "vm.example",
                     .Port = 8443,
                     .ID = "id",
                     .AlterID = 64,
                     .Security = "aes-128-gcm",
                     .Net = std::move(net),
                     .Host = std::move(host),
                     .Path = std::move(path),
                     .TLS = tls,
                     .SNI = "sni.example",
                     .ALPN = std::move(alpn)};
  };
  // In byte order "tls" and "transport" fall between "tag" and "type", so the text before and
  // after them is the same for each row.
  constexpr std::string_view kHead =
      R"({"alter_id":64,"security":"aes-128-gcm","server":"vm.example","server_port":8443,)"
      R"("tag":"vmess-out",)";
  constexpr std::string_view kTail = R"("type":"vmess","uuid":"id"})";
  // What the rows pin down: with tcp the host and path are dropped, and without TLS so is the
  // ALPN. An empty path or host leaves its member out for ws and http, but grpc writes
  // "service_name" even when it is empty. For grpc the path becomes the service name and the host
  // is ignored. Both h2 and http give the type "http", with the host as a list of one.
  const struct {
    std::string name;
    vmessLink link;
    // A middle that is not empty must end with its own comma, because kHead ends with one and
    // kTail starts directly with "type". An empty middle stands for an outbound with neither
    // member.
    std::string middle;  // between kHead and kTail
  } cases[] = {
      {"tcp without TLS", link("tcp", "h.example", "/p", false, "h2"), ""},
      {"tls without ALPN", link("tcp", "", "", true, ""),
       R"("tls":{"enabled":true,"server_name":"sni.example"},)"},
      {"ws without path or host", link("ws", "", "", false, ""), R"("transport":{"type":"ws"},)"},
      {"grpc without path", link("grpc", "h.example", "", false, ""),
       R"("transport":{"service_name":"","type":"grpc"},)"},
      {"grpc with service name", link("grpc", "", "svc", false, ""),
       R"("transport":{"service_name":"svc","type":"grpc"},)"},
      {"h2 with host and path", link("h2", "h.example", "/p", false, ""),
       R"("transport":{"host":["h.example"],"path":"/p","type":"http"},)"},
      {"http without host or path", link("http", "", "", false, ""),
       R"("transport":{"type":"http"},)"},
      {"ALPN of one", link("tcp", "", "", true, "h2"),
       R"("tls":{"alpn":["h2"],"enabled":true,"server_name":"sni.example"},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding without options gives text on one line without spaces, which is why the expected
    // pieces have none.
    auto encoded = base::json::Encode(detail::outbound(c.link));
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, std::string(kHead) + c.middle + std::string(kTail));
  }
}

TEST(OutboundTest, OptionalMembersLeftOut) {
  auto hy2 = base::json::Encode(detail::outbound(tunnel::detail::hysteria2Link{
      .Password = "pw", .Host = "h", .Port = 1, .SNI = "h", .Insecure = false, .Obfs = "",
      .ObfsPassword = "ignored"}));
  ASSERT_TRUE(hy2.has_value());
  EXPECT_THAT(*hy2, Not(HasSubstr("obfs")));
  // The second check catches the password even if it were written under some other key.
  EXPECT_THAT(*hy2, Not(HasSubstr("ignored")));
}

TEST(SocksInboundsTest, AddressErrors) {
  // The port of twenty nines passes as digits but exceeds the largest 64-bit integer,
  // 9223372036854775807, hence "value out of range" and not "invalid syntax".
  const struct {
    std::string socks;
    std::string http;
    std::string message;
  } cases[] = {
      {"127.0.0.1", "", R"(拆分 socks 地址 "127.0.0.1": address 127.0.0.1: missing port in address)"},
      {"127.0.0.1:x1", "", R"(socks 端口 "x1": strconv.Atoi: parsing "x1": invalid syntax)"},
      {"127.0.0.1:99999999999999999999", "",
       R"(socks 端口 "99999999999999999999": strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"127.0.0.1:1080", "localhost",
       R"(拆分 http 地址 "localhost": address localhost: missing port in address)"},
      {"127.0.0.1:1080", "127.0.0.1:", R"(http 端口 "": strconv.Atoi: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socks + " " + c.http);
    auto inbounds = detail::socksInbounds(c.socks, c.http);
    ASSERT_FALSE(inbounds.has_value());
    EXPECT_EQ(inbounds.error().message(), c.message);
  }
}

// The brackets separate an IPv6 host from its port and must be gone from "listen": "[::1]:+1080"
// gives "::1" and 1080. The plus sign is accepted and does not reach the document, since the port
// is written as a number.
TEST(SocksInboundsTest, IPv6AndSignedPorts) {
  auto inbounds = detail::socksInbounds("[::1]:+1080", "[::1]:8080");
  ASSERT_TRUE(inbounds.has_value()) << inbounds.error().message();
  auto encoded = base::json::Encode(*inbounds);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded,
            R"([{"listen":"::1","listen_port":1080,"tag":"socks-in","type":"socks"},)"
            R"({"listen":"::1","listen_port":8080,"tag":"http-in","type":"http"}])");
}

}  // namespace
}  // namespace trelm::singboxout
