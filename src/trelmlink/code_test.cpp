#include "trelmlink/code.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "trelmlink/enrollment.h"
#include "trelmlink/phone.h"

namespace trelm::trelmlink {
namespace {

constexpr char kReality[] =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?security=reality&pbk=Z84J"
    "&sid=6ba8&sni=www.example.com&fp=chrome#Tokyo";
constexpr char kHy2[] = "hy2://letmein@203.0.113.10:443?sni=hy.example&insecure=0";
constexpr char kTrojan[] = "trojan://pw@tj.example.org:443?sni=edge.example.org";
constexpr char kBrook[] = "brook://server?server=1.2.3.4%3A9999&password=pw";

// Wraps a raw payload without going through Encode, which lets the cases below use malformed JSON,
// unknown versions and tag bytes.
std::string CodeOf(std::string_view payload, std::string_view scheme = kScheme) {
  return std::string(scheme) + base::kBase64RawURL.Encode(payload);
}

// A failed decode is recorded without ending the test; the empty text returned then makes the
// caller's comparison fail as well.
std::string PayloadOf(std::string_view code) {
  auto bytes = detail::payload(code);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : "";
}

TEST(EncodeTest, EnvelopeBytes) {
  const std::string code = Encode(kReality);
  ASSERT_TRUE(code.starts_with("trelm://"));
  EXPECT_EQ(code.find('='), std::string::npos);
  EXPECT_EQ(PayloadOf(code),
            "{\"v\":1,\"transport\":\"reality\",\"link\":\"vless://"
            "b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?security=reality\\u0026pbk=Z84J"
            "\\u0026sid=6ba8\\u0026sni=www.example.com\\u0026fp=chrome#Tokyo\"}");
  // A text with no recognised link scheme is labelled brook, even an empty one, whose link member
  // is then left out.
  EXPECT_EQ(PayloadOf(Encode("")), R"({"v":1,"transport":"brook"})");
  EXPECT_EQ(PayloadOf(Encode("1.2.3.4:9999")),
            R"({"v":1,"transport":"brook","link":"1.2.3.4:9999"})");

  // No links give an empty string rather than a code, and one link gives the same single-link form
  // as Encode. The links array appears from two links on: its first 20 bytes are 7 for the
  // version, 8 for the key and 5 for the start of the list.
  EXPECT_EQ(EncodeMulti({}), "");
  EXPECT_EQ(EncodeMulti({kTrojan}), Encode(kTrojan));
  EXPECT_EQ(PayloadOf(EncodeMulti({kReality, kHy2})).substr(0, 20), R"({"v":1,"links":["vle)");
}

TEST(DecodeAllTest, RoundTrips) {
  const std::vector<std::vector<std::string>> sets = {
      {kReality}, {kHy2}, {kTrojan}, {kBrook}, {kReality, kHy2}, {kReality, kTrojan, kBrook},
  };
  for (const auto& links : sets) {
    SCOPED_TRACE(links.front());
    const std::string code = EncodeMulti(links);
    auto decoded = DecodeAll(code);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, links);
    // The legacy prefix carries the same payload.
    const std::string legacy = "trelmlink://" + code.substr(kScheme.size());
    // Both prefixes have to give the full list, while Decode on the same code returns just the
    // first link.
    auto legacy_decoded = DecodeAll(legacy);
    ASSERT_TRUE(legacy_decoded) << legacy_decoded.error().message();
    EXPECT_EQ(*legacy_decoded, links);
    auto first = Decode(legacy);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, links.front());
  }
}

TEST(DecodeAllTest, PayloadForms) {
  struct Case {
    std::string payload;
    std::vector<std::string> links;
  };
  // A payload that does not start as JSON is itself the link and is kept verbatim, including the
  // trailing space in the second case. White space before the brace still counts as JSON. The last
  // two show that the transport label does not choose the link: an unknown label passes beside a
  // links array, and vmess passes beside a hy2 link.
  const Case cases[] = {
      {kTrojan, {kTrojan}},
      {std::string(kBrook) + " ", {std::string(kBrook) + " "}},
      {" \n{\"v\":1,\"link\":\"" + std::string(kTrojan) + "\",\"name\":\"ignored\"}", {kTrojan}},
      {R"({"v":1,"transport":"wireguard","links":["ss://YWVzOnB3@h:1"]})", {"ss://YWVzOnB3@h:1"}},
      {R"({"v":1,"transport":"vmess","link":"hy2://pw@h:1"})", {"hy2://pw@h:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto decoded = DecodeAll(CodeOf(c.payload));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.links);
  }
}

TEST(DecodeAllTest, Failures) {
  struct Case {
    std::string code;
    std::string message;
  };
  // The number in the unsupported-content message is the zero-based position of the bad link, so a
  // good link followed by a bare host and port reports 1. Encoding accepts such texts; decoding is
  // what refuses them. The prefix must match exactly, with no leading space and no capitals.
  // Payloads are unpadded URL-safe base64, so the first '=' at byte 6 and the '+' at byte 4 are
  // the reported offsets. A missing version reads as 0, and an unknown transport is refused here
  // because it accompanies a single link.
  const Case cases[] = {
      {Encode(""), "trelm 链接内容不受支持(第 0 条)"},
      {CodeOf("1.2.3.4:9999"), "trelm 链接内容不受支持(第 0 条)"},
      {EncodeMulti({kReality, "1.2.3.4:9999"}), "trelm 链接内容不受支持(第 1 条)"},
      {CodeOf(""), "trelm 链接内容不受支持(第 0 条)"},
      {"vless://u@h:1", "不是 trelm 链接(应以 trelm:// 开头)"},
      {" " + Encode(kTrojan), "不是 trelm 链接(应以 trelm:// 开头)"},
      {"TRELM://" + Encode(kTrojan).substr(8), "不是 trelm 链接(应以 trelm:// 开头)"},
      {"trelm://YWJjZA==", "trelm 链接解码失败: illegal base64 data at input byte 6"},
      {"trelm://YWJj+A", "trelm 链接解码失败: illegal base64 data at input byte 4"},
      {CodeOf(R"({"v":2,"link":"trojan://pw@h:1"})"), "不支持的 trelm 链接版本: 2"},
      {CodeOf(R"({"link":"trojan://pw@h:1"})"), "不支持的 trelm 链接版本: 0"},
      {CodeOf(R"({"v":1,"transport":"wireguard","link":")" + std::string(kReality) + "\"}"),
       "不支持的 trelm transport: wireguard"},
      {CodeOf("{bad"),
       "trelm 链接解析失败: invalid character 'b' looking for beginning of object key string"},
      {CodeOf(R"({"v":"1"})"),
       "trelm 链接解析失败: json: cannot unmarshal string into Go struct field envelope.v of "
       "type int"},
      {CodeOf(R"({"v":1} x)"), "trelm 链接解析失败: invalid character 'x' after top-level value"},
      {"trelm://eyJ2IjoxZTQwMH0",
       "trelm 链接解析失败: json: cannot unmarshal number 1e400 into Go value of type float64"},
      {CodeOf("\x02rest"), "这是多台服务器的码,要用 DecodeServers 读"},
      {CodeOf("\x03rest"), "这是 trelm 舰队接入码,请用 trelm fleet join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto decoded = DecodeAll(c.code);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.message);
    // Decode has to fail with the same text as DecodeAll.
    auto first = Decode(c.code);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), c.message);
  }
  // The tag byte alone is enough to recognise an enrollment code, and callers can test for the
  // sentinel instead of comparing text.
  EXPECT_TRUE(base::Is(DecodeAll(CodeOf("\x03")).error(), detail::errEnrollmentCode));
}

TEST(PhoneTest, UDPAndBundle) {
  // A bare link and a wrapped one give the same result, with ASCII or Unicode spaces around them.
  // Another kind of link, an empty text and an undecodable code all give the empty text.
  EXPECT_EQ(PhoneUDP(kHy2), kHy2);
  EXPECT_EQ(PhoneUDP(std::string("  ") + Encode(kHy2) + "\n"), kHy2);
  EXPECT_EQ(PhoneUDP("\u3000" + Encode(kHy2) + "\u00a0"), kHy2);
  EXPECT_EQ(PhoneUDP(std::string("\u2003") + kHy2 + "\u3000\n"), kHy2);
  EXPECT_EQ(PhoneUDP(kTrojan), "");
  EXPECT_EQ(PhoneUDP(""), "");
  EXPECT_EQ(PhoneUDP("trelm://%%"), "");

  struct Case {
    std::string main;
    std::string udp;
    std::string want;
  };
  // A bundle needs a REALITY main link and a hysteria2 UDP link, each bare or wrapped. Otherwise
  // main comes back byte for byte, so the leading space before the trojan code survives while the
  // spaces around the bundled REALITY link do not.
  const Case cases[] = {
      {kReality, kHy2, EncodeMulti({kReality, kHy2})},
      {Encode(kReality), Encode(kHy2), EncodeMulti({kReality, kHy2})},
      {" " + std::string(kReality) + " ", kHy2, EncodeMulti({kReality, kHy2})},
      {kReality, "", kReality},
      {kReality, kTrojan, kReality},
      {kTrojan, kHy2, kTrojan},
      {" " + Encode(kTrojan), kHy2, " " + Encode(kTrojan)},
      {"trelm://broken=", kHy2, "trelm://broken="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main + " | " + c.udp);
    EXPECT_EQ(PhoneBundle(c.main, c.udp), c.want);
  }
}

}  // namespace
}  // namespace trelm::trelmlink
