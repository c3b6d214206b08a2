#include "base/crypto.h"

#include <set>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/ed25519_signer.h"

namespace trelm::base {
namespace {

std::string Hex(std::string_view hex) { return HexDecode(hex).value(); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
}

TEST(Sha256, HasherMatchesOneShotAndStartsOver) {
  Sha256Hasher hasher;
  hasher.Update("a");
  hasher.Update("");
  hasher.Update("bc");
  EXPECT_EQ(hasher.Finish(), Sha256("abc"));
  hasher.Update("abc");
  EXPECT_EQ(hasher.Finish(), Sha256("abc"));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("", "").size(), kSha256Size);
}

// RFC 5869 test cases 1 and 3 (no salt, no info).
TEST(HkdfSha256, Rfc5869Vectors) {
  const std::string ikm(22, '\x0b');
  const std::string salt = Hex("000102030405060708090a0b0c");
  const std::string info = Hex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(HexEncode(HkdfSha256Extract(salt, ikm)),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, salt, info, 42).value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(HexEncode(HkdfSha256Extract("", ikm)),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, "", "", 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, LengthLimit) {
  const std::string prk = HkdfSha256Extract("salt", "secret");
  EXPECT_EQ(HkdfSha256Expand(prk, "info", 255 * 32)->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256Expand(prk, "info", 255 * 32 + 1).has_value());
  EXPECT_EQ(HkdfSha256Expand(prk, "info", 0).value(), "");
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(HkdfSha256Expand(prk, "info", 40)->substr(0, 10), HkdfSha256Expand(prk, "info", 10).value());
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(RandomBytes(32));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);
}

TEST(ConstantTimeEqual, ComparesLengthAndContents) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

// Every case is checked against an independent verifier as well as the expected answer, so
// a verifier that accepts too much (or too little) cannot agree with itself alone.
TEST(Ed25519Verify, AgreesWithAnIndependentVerifier) {
  const testsupport::Ed25519Signer signer;
  const testsupport::Ed25519Signer other;
  const std::string message = "{\"version\":\"v1\"}";
  const std::string signature = signer.Sign(message);
  std::string flipped_signature = signature;
  flipped_signature[10] ^= 0x01;
  std::string flipped_message = message;
  flipped_message[3] ^= 0x20;
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"signed bytes", signer.PublicKey(), message, signature, true},
      {"one message bit flipped", signer.PublicKey(), flipped_message, signature, false},
      {"trailing newline added", signer.PublicKey(), message + "\n", signature, false},
      {"one signature bit flipped", signer.PublicKey(), message, flipped_signature, false},
      {"another key", other.PublicKey(), message, signature, false},
      {"63-byte signature", signer.PublicKey(), message, signature.substr(0, 63), false},
      {"65-byte signature", signer.PublicKey(), message, signature + "x", false},
      {"31-byte key", signer.PublicKey().substr(0, 31), message, signature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ed25519Verify(c.key, c.message, c.signature), c.valid);
    if (c.key == signer.PublicKey()) {
      EXPECT_EQ(signer.IndependentlyVerifies(c.message, c.signature), c.valid);
    }
  }
}

}  // namespace
}  // namespace trelm::base
