/*
 * Checks the pairing code, the context encoding and the router's half of the exchange. The
 * exchange tests share one fixed vector: the first compares the router's output with it, and the
 * next recomputes the key by hand to pin the order of the messages. The later ones vary a single
 * input, feed in broken phone messages, or let the router draw its own scalar. The two small hex
 * helpers turn the vector's text into bytes and bytes back into readable failure output.
 */
#include <array>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "lanpair/code.h"
#include "lanpair/exchange.h"

namespace trelm::lanpair {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  // Takes whole pairs only, so an odd last digit is dropped: "abc" gives the single byte ab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a signed char of 0x80 or more would shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(PairingCode, SixDigitsWithLeadingZeros) {
  const struct {
    std::uint32_t n;
    const char* text;
  } cases[] = {{0, "000000"}, {7, "000007"}, {99999, "099999"}, {100000, "100000"},
               {999999, "999999"}};
  for (const auto& c : cases) EXPECT_EQ(FormatCode(c.n), c.text) << c.n;

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = NewCode();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    seen.insert(code);
  }
  // 200 draws form 19,900 pairs, so about 0.02 repeats are expected from a million codes; the
  // bound still allows nine.
  EXPECT_GT(seen.size(), 190u) << "codes repeat far more often than one in a million";
}

TEST(PairingContext, ItemsCarryTwoByteBigEndianLengths) {
  auto bytes = LengthPrefixed({"ab", "", std::string(258, 'x')});
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Reads as 0002 "ab", 0000 for the empty item, then 0102 for 258. The last length has two
  // different nonzero bytes, so swapped byte order would show.
  EXPECT_EQ(ToHex(bytes->substr(0, 8)), "0002616200000102");
  EXPECT_EQ(bytes->size(), 2u + 2 + 2 + 2 + 258);

  // The last length that fits two bytes and the first that does not.
  EXPECT_TRUE(LengthPrefixed({std::string(0xffff, 'a')}));
  EXPECT_FALSE(LengthPrefixed({std::string(0x10000, 'a')}));
}

TEST(PairingContext, BindsLabelSessionRoleAndPhoneKeyWithThePhoneAsInitiator) {
  auto ctx = ContextOf({.RouterID = "rid", .Session = "S1", .Role = "viewer", .PhoneKey = "\x01\x02"});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->initiator, "trelm-phone");
  EXPECT_EQ(ctx->responder, "rid");
  // The label has 12 characters, hence 000c; the router id is absent here because it travels as
  // the responder.
  EXPECT_EQ(ToHex(ctx->associated_data),
            "000c" + ToHex("trelm-pair/1") + "0002" + ToHex("S1") + "0006" + ToHex("viewer") +
                "00020102");
}

// A vector made by the independent phone client (tests/phone-client/vectors.py) from the same
// fixed inputs: salt 00..0f, the phone's scalar from 64 bytes of 07, the router's from 64 of 09.
struct Vector {
  Binding binding{.RouterID = "abcdefghijk23456",
                  .Session = "AAAAAAAAAAAAAAAAAAAAAA",
                  .Role = "manager",
                  .PhoneKey = [] {
                    // Bytes 00 to 5a. Built in a loop because the leading zero byte would end a
                    // string made from a plain literal.
                    std::string k;
                    for (int i = 0; i < 91; ++i) k.push_back(static_cast<char>(i));
                    return k;
                  }()};
  std::string code = "012345";
  std::string msg_a = Hex(
      "000102030405060708090a0b0c0d0e0fd27f1cda91c6b61952cba71da784038fe16ad214f93b61c1e6099bf3"
      "b9e98771");
  std::string router_seed = std::string(64, '\x09');
  std::string msg_b = Hex("ca1cdc4bca9d71b7a247b00a9e5d62e31ea3a18f079ec8fe31969848c1e9357b");
  std::string key = Hex("a7f5dc312bcbe05b06f39cee972daab56d4a6bb56f6711430b40439a21155fae");
  std::string confirm_router =
      Hex("edcef2146cbd62a0ca66e9b7d0cacd2a8be33aedb932b13dbdb1dfdfef26200f");
  std::string confirm_phone =
      Hex("ee452aaae497679509498ea9a22aa33a2ad104840a7d6e50783ab6a1a1d12aab");
};

TEST(PairingExchange, MatchesTheIndependentPhoneClientByteForByte) {
  const Vector v;
  auto reply = RouterExchangeWithScalar(v.code, v.msg_a, v.binding, v.router_seed);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(ToHex(reply->msg_b), ToHex(v.msg_b));
  EXPECT_EQ(ToHex(reply->confirm_router), ToHex(v.confirm_router));
  EXPECT_EQ(ToHex(reply->expect_phone), ToHex(v.confirm_phone));
  // Starts from the vector's own key, so a failure here alone points to the confirmation step and
  // not to the key derivation.
  EXPECT_EQ(ToHex(Confirm(v.key, "router")), ToHex(v.confirm_router));
}

TEST(PairingExchange, SharedKeyIsKeyedByMsgAThenMsgB) {
  const Vector v;
  // This test calls libsodium directly and may run first. sodium_init returns 1 when the library
  // is already up, so any value from 0 is fine.
  ASSERT_EQ(sodium_init() >= 0, true);
  std::array<unsigned char, 32> scalar{}, shared{};
  crypto_core_ristretto255_scalar_reduce(
      scalar.data(), reinterpret_cast<const unsigned char*>(v.router_seed.data()));
  // The code is not needed here: the shared element depends only on the router's scalar and the
  // phone's element.
  ASSERT_EQ(crypto_scalarmult_ristretto255(
                shared.data(), scalar.data(),
                reinterpret_cast<const unsigned char*>(v.msg_a.data() + kSaltSize)),
            0);
  const std::string element(reinterpret_cast<const char*>(shared.data()), shared.size());
  EXPECT_EQ(ToHex(base::HmacSha256(v.msg_a + v.msg_b, element)), ToHex(v.key));
  // The reverse order has to give another key, or the check above would not prove the order.
  EXPECT_NE(ToHex(base::HmacSha256(v.msg_b + v.msg_a, element)), ToHex(v.key));
}

TEST(PairingExchange, AnyChangeOfCodeOrBindingGivesOtherConfirmations) {
  const Vector v;
  auto other = [&](auto change) {
    Vector w;
    change(w);
    auto reply = RouterExchangeWithScalar(w.code, v.msg_a, w.binding, v.router_seed);
    // Also guards the comparisons below: the empty string returned on failure would differ from
    // the expected value and let them pass.
    EXPECT_TRUE(reply) << "a wrong code or binding must not fail the router's half";
    return reply ? reply->expect_phone : std::string();
  };
  // Salt, phone element and router seed stay those of the vector, so a different confirmation can
  // only come from the one changed field.
  EXPECT_NE(other([](Vector& w) { w.code = "012346"; }), v.confirm_phone);
  EXPECT_NE(other([](Vector& w) { w.binding.RouterID = "bbcdefghijk23456"; }), v.confirm_phone);
  EXPECT_NE(other([](Vector& w) { w.binding.Session = "BAAAAAAAAAAAAAAAAAAAAA"; }),
            v.confirm_phone);
  EXPECT_NE(other([](Vector& w) { w.binding.Role = "viewer"; }), v.confirm_phone);
  // Flips the lowest bit of the last byte, 5a to 5b, to show that the key is bound to its very
  // end.
  EXPECT_NE(other([](Vector& w) { w.binding.PhoneKey.back() ^= 1; }), v.confirm_phone);
}

TEST(PairingExchange, RefusesMalformedOrDegenerateMsgA) {
  const Vector v;
  const std::string salt = v.msg_a.substr(0, kSaltSize);
  // The first three fail the length check. The last two have the right 48 bytes and get as far as
  // the multiplication with the phone's element, which refuses them.
  const struct {
    const char* name;
    std::string msg_a;
  } cases[] = {
      {"47 bytes", v.msg_a.substr(0, 47)},
      {"49 bytes", v.msg_a + "x"},
      {"element only, no salt", v.msg_a.substr(kSaltSize)},
      {"identity element", salt + std::string(32, '\0')},
      {"not an encoding", salt + std::string(32, '\xff')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RouterExchangeWithScalar(v.code, c.msg_a, v.binding, v.router_seed)) << c.name;
  }
}

TEST(PairingExchange, FreshScalarsGiveFreshMessages) {
  const Vector v;
  // Both calls get identical inputs, so only the router's random scalar can make the messages
  // differ.
  auto a = RouterExchange(v.code, v.msg_a, v.binding);
  auto b = RouterExchange(v.code, v.msg_a, v.binding);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->msg_b, b->msg_b);
  EXPECT_EQ(a->msg_b.size(), 32u);
  EXPECT_EQ(a->confirm_router.size(), 32u);
}

}  // namespace
}  // namespace trelm::lanpair
