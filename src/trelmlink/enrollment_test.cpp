/*
 * Checks enrollment codes at three levels: whole round trips through EncodeEnrollment and
 * DecodeEnrollment, the exact JSON inside a code, and hand-built codes that must be refused.
 * InflatedJSON opens a code without DecodeEnrollment, and EnrollmentCodeOf builds one from
 * arbitrary JSON without EncodeEnrollment, so each direction can be tested apart from the other.
 * DeviceEnrollment is the shared sample, which tests alter to reach the edge they need.
 */
#include "trelmlink/enrollment.h"

#include <string>

#include <gtest/gtest.h>

#include "base/compress.h"
#include "base/encoding.h"
#include "trelmlink/code.h"

namespace trelm::trelmlink {
namespace {

// The values are picked to be awkward: characters that JSON output escapes, bytes above 0x7f, a
// zero byte and an empty device password.
Enrollment DeviceEnrollment() {
  Enrollment e;
  e.fleet_id = "fleet-7f3a";
  e.admin = "Ann <ops&co>";
  e.sign_pub = std::string(32, '\x11');
  e.member_key = std::string(32, '\xfe');
  e.member = "bob";
  e.cred = {"b831381d-6324-4d53-ad4f-8cda48b30811", "hy2-secret"};
  // The explicit length of 15 (6 + 1 + 8) keeps the zero byte and what follows it; without it the
  // text would end at "sealed".
  e.manifest = std::string("sealed\0manifest", 15) + std::string(200, 'm');
  e.device = "laptop-1";
  e.device_cred = EnrollCredential{"0e5b1f9c-0000-4000-8000-000000000001", ""};
  return e;
}

// The limit here is 1048576 bytes, four times kMaxEnrollmentJSON, so the helper can measure texts
// right at the decoder's own limit.
std::string InflatedJSON(std::string_view code) {
  auto payload = detail::payload(code);
  EXPECT_TRUE(payload);
  EXPECT_EQ(payload->front(), '\x03');
  auto json = base::InflateRaw(std::string_view(*payload).substr(1), 1 << 20);
  EXPECT_TRUE(json);
  return *json;
}

std::string EnrollmentCodeOf(std::string_view json) {
  return "trelm://" + base::kBase64RawURL.Encode("\x03" + *base::DeflateRaw(json, 9));
}

TEST(EnrollmentTest, RoundTripsWithAndWithoutDeviceSlot) {
  Enrollment member = DeviceEnrollment();
  // The second sample has the optional parts emptied, which covers the members that are omitted
  // from the JSON.
  member.device.clear();
  member.device_cred.reset();
  member.cred.hy2_password.clear();
  for (const Enrollment& e : {DeviceEnrollment(), member}) {
    SCOPED_TRACE(e.device);
    auto code = EncodeEnrollment(e);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_TRUE(code->starts_with("trelm://"));
    EXPECT_EQ(code->find('='), std::string::npos);
    auto decoded = DecodeEnrollment("  " + *code + "\n");
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, e);
    auto legacy = DecodeEnrollment("trelmlink://" + code->substr(8));
    ASSERT_TRUE(legacy) << legacy.error().message();
    EXPECT_EQ(*legacy, e);
  }
}

TEST(EnrollmentTest, CodePastedWithWideSpacesReads) {
  const std::string code = *EncodeEnrollment(DeviceEnrollment());
  // Ideographic, no-break and narrow no-break spaces are several bytes each in UTF-8, so trimming
  // ASCII white space alone would leave them and the prefix would not match.
  for (const std::string& pasted : {"\u3000" + code + "\u3000", "\u00a0 " + code + "\n\u202f"}) {
    auto decoded = DecodeEnrollment(pasted);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, DeviceEnrollment());
  }
}

TEST(EnrollmentTest, JSONLayout) {
  Enrollment e = DeviceEnrollment();
  // A one-byte manifest keeps the expected text short.
  e.manifest = "m";
  auto code = EncodeEnrollment(e);
  ASSERT_TRUE(code);
  // Pins key order, HTML-safe escapes and padded standard base64: 32 bytes make 44 characters
  // ending in one '='. The device credential has no hy2_password because its password is empty.
  EXPECT_EQ(InflatedJSON(*code),
            "{\"fleet_id\":\"fleet-7f3a\",\"admin\":\"Ann \\u003cops\\u0026co\\u003e\","
            "\"sign_pub\":\"ERERERERERERERERERERERERERERERERERERERERERE=\","
            "\"member_key\":\"/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4=\",\"member\":\"bob\","
            "\"cred\":{\"uuid\":\"b831381d-6324-4d53-ad4f-8cda48b30811\","
            "\"hy2_password\":\"hy2-secret\"},\"manifest\":\"bQ==\",\"device\":\"laptop-1\","
            "\"device_cred\":{\"uuid\":\"0e5b1f9c-0000-4000-8000-000000000001\"}}");
}

// Unknown keys are skipped at both levels, absent fields stay empty, and a null device_cred is the
// same as none.
TEST(EnrollmentTest, ReadingIgnoresUnknownMembers) {
  auto decoded = DecodeEnrollment(EnrollmentCodeOf(
      R"({"fleet_id":"f","extra":[1,2],"cred":{"uuid":"u","note":"x"},"device_cred":null})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->fleet_id, "f");
  EXPECT_EQ(decoded->cred.uuid, "u");
  EXPECT_FALSE(decoded->device_cred);
}

TEST(EnrollmentTest, SizeLimitOfInflatedJSON) {
  // Pads the member name so that the whole JSON is exactly the limit long.
  Enrollment e = DeviceEnrollment();
  e.member.clear();
  // Measured with an empty member. Each added 'a' needs no escaping and so lengthens the JSON by
  // exactly one byte, which makes the padding below land on the limit.
  const std::size_t base_size = InflatedJSON(*EncodeEnrollment(e)).size();
  e.member = std::string(kMaxEnrollmentJSON - base_size, 'a');
  auto at_limit = EncodeEnrollment(e);
  ASSERT_TRUE(at_limit);
  ASSERT_EQ(InflatedJSON(*at_limit).size(), kMaxEnrollmentJSON);
  auto decoded = DecodeEnrollment(*at_limit);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, e);

  // One byte more, 262145 in all, still encodes but is refused on decoding.
  e.member += 'a';
  auto over = DecodeEnrollment(*EncodeEnrollment(e));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "接入码过大");

  // A tiny code that claims gigabytes stops at the limit too.
  auto bomb = DecodeEnrollment(EnrollmentCodeOf(std::string(8 << 20, ' ')));
  // The input is 8388608 spaces, 32 times the limit. It is not valid JSON either, so this message
  // shows that the size check comes before parsing.
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message(), "接入码过大");
}

TEST(EnrollmentTest, Failures) {
  const std::string good = *base::DeflateRaw(R"({"fleet_id":"f"})", 9);
  // Takes the payload with its tag byte already in front, for cases where the compressed part
  // itself is broken.
  const auto code = [](std::string_view payload) {
    return "trelm://" + base::kBase64RawURL.Encode(payload);
  };
  struct Case {
    std::string code;
    std::string message;
  };
  // Half a deflate stream reports the inflate error, while the JSON failures share one text. The
  // last case fails although the reader ignores the key "v": the number overflows a double while
  // the document is parsed, before any field is looked up.
  const Case cases[] = {
      {code("\x03" + good.substr(0, good.size() / 2)), "接入码解码失败: unexpected EOF"},
      {EnrollmentCodeOf("not json"), "接入码解析失败"},
      {EnrollmentCodeOf(R"({"fleet_id":7})"), "接入码解析失败"},
      {EnrollmentCodeOf(R"({"sign_pub":"not base64!"})"), "接入码解析失败"},
      {EnrollmentCodeOf(R"({"cred":"u"})"), "接入码解析失败"},
      {EnrollmentCodeOf(R"({"fleet_id":"f"} {})"), "接入码解析失败"},
      {EnrollmentCodeOf(R"({"fleet_id":"f","v":1e400})"), "接入码解析失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto decoded = DecodeEnrollment(c.code);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  // The low three bits of 0xff announce a final block of the reserved type, which deflate forbids.
  // The offset is left out of the comparison.
  auto corrupt = DecodeEnrollment(code("\x03\xff\xff\xff\xff"));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with(
      "接入码解码失败: flate: corrupt input before offset "))
      << corrupt.error().message();
}

TEST(EnrollmentTest, OtherTextsAreNotEnrollmentCodes) {
  // Covers a link code, an empty payload, bad base64, a plain link, an empty text and a payload
  // with another tag; all must give the same sentinel.
  const std::string not_codes[] = {
      Encode("trojan://pw@h:443"), "trelm://", "trelm://YWJjZA==", "vless://u@h:1", "",
      "trelm://" + base::kBase64RawURL.Encode("\x02x"),
  };
  for (const auto& text : not_codes) {
    SCOPED_TRACE(text);
    auto decoded = DecodeEnrollment(text);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(base::Is(decoded.error(), ErrNotEnrollment));
    EXPECT_EQ(decoded.error().message(), "不是 trelm 舰队接入码");
  }
  // The reverse mix-up: the link decoder recognises an enrollment code and answers with its own
  // sentinel.
  auto link_code = DecodeAll(*EncodeEnrollment(DeviceEnrollment()));
  ASSERT_FALSE(link_code);
  EXPECT_TRUE(base::Is(link_code.error(), detail::errEnrollmentCode));
}

}  // namespace
}  // namespace trelm::trelmlink
